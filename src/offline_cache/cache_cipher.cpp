#include "offline_cache/cache_cipher.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace zelmar::offline_cache {
namespace {

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

const unsigned char* as_uchar(const void* bytes)
{
    return static_cast<const unsigned char*>(bytes);
}

// EVP takes lengths as int: feed long inputs in pieces.
constexpr std::size_t piece_size = 1 << 30;

// Runs the cipher over `input` into `output` (same length; GCM adds nothing
// inline). `encrypt` picks EVP_EncryptUpdate or EVP_DecryptUpdate.
bool run_cipher(EVP_CIPHER_CTX* context, bool encrypt, const unsigned char* input, std::size_t length,
                unsigned char* output)
{
    for (std::size_t done = 0; done < length;) {
        const int piece = static_cast<int>(std::min(piece_size, length - done));
        int written = 0;
        const int fine = encrypt ? EVP_EncryptUpdate(context, output + done, &written, input + done, piece)
                                 : EVP_DecryptUpdate(context, output + done, &written, input + done, piece);
        if (fine != 1 || written != piece)
            return false;
        done += static_cast<std::size_t>(piece);
    }
    return true;
}

// The associated data: the owner id's UTF-8 bytes (none for an empty id).
bool add_owner(EVP_CIPHER_CTX* context, bool encrypt, std::string_view owner)
{
    if (owner.empty())
        return true;
    if (owner.size() > INT_MAX)
        return false;
    int written = 0;
    const int size = static_cast<int>(owner.size());
    return (encrypt ? EVP_EncryptUpdate(context, nullptr, &written, as_uchar(owner.data()), size)
                    : EVP_DecryptUpdate(context, nullptr, &written, as_uchar(owner.data()), size)) == 1;
}

}  // namespace

bool system_random(std::span<std::uint8_t> buffer)
{
    if (buffer.size() > INT_MAX)
        return false;
    return RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) == 1;
}

HeldKey::HeldKey(std::string owner_id, const std::array<std::uint8_t, key_size>& key_bytes)
    : owner(std::move(owner_id)), key(key_bytes)
{
}

HeldKey::~HeldKey()
{
    OPENSSL_cleanse(key.data(), key.size());
}

Result<HeldKey> new_cache_key(std::string_view member_id, const RandomSource& random)
{
    HeldKey made;
    made.owner = std::string(member_id);
    if (!random(made.key))
        return fail("no randomness");
    return made;
}

Result<std::vector<std::uint8_t>> seal(const HeldKey& key, std::string_view plaintext, const RandomSource& random)
{
    std::vector<std::uint8_t> sealed(plaintext.size() + sealed_overhead);
    const std::span<std::uint8_t> nonce(sealed.data(), nonce_size);
    if (!random(nonce))
        return fail("no randomness");

    CipherContext context(EVP_CIPHER_CTX_new());
    unsigned char* ciphertext = sealed.data() + nonce_size;
    int final_length = 0;
    // GCM's default nonce length is the 12 bytes we use.
    if (!context ||
        EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.key.data(), nonce.data()) != 1 ||
        !add_owner(context.get(), true, key.owner) ||
        !run_cipher(context.get(), true, as_uchar(plaintext.data()), plaintext.size(), ciphertext) ||
        EVP_EncryptFinal_ex(context.get(), ciphertext + plaintext.size(), &final_length) != 1 || final_length != 0 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, tag_size, ciphertext + plaintext.size()) != 1)
        return fail("not sealed");
    return sealed;
}

std::optional<std::string> open_sealed(const HeldKey& key, std::span<const std::uint8_t> sealed)
{
    if (sealed.size() < sealed_overhead)
        return std::nullopt;
    const std::size_t length = sealed.size() - sealed_overhead;
    const unsigned char* nonce = sealed.data();
    const unsigned char* ciphertext = nonce + nonce_size;
    // EVP takes the expected tag through a non-const pointer but only reads it.
    auto* tag = const_cast<unsigned char*>(ciphertext + length);

    std::string plaintext(length, '\0');
    CipherContext context(EVP_CIPHER_CTX_new());
    unsigned char final_block[EVP_MAX_BLOCK_LENGTH];
    int final_length = 0;
    if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.key.data(), nonce) != 1 ||
        !add_owner(context.get(), false, key.owner) ||
        !run_cipher(context.get(), false, ciphertext, length, reinterpret_cast<unsigned char*>(plaintext.data())) ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, tag_size, tag) != 1 ||
        EVP_DecryptFinal_ex(context.get(), final_block, &final_length) != 1) {
        // What a failed check leaves in the buffer is not to be trusted or kept.
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        return std::nullopt;
    }
    return plaintext;
}

}  // namespace zelmar::offline_cache
