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

namespace {

// Seals `length` bytes at `plaintext` into `sealed` (room for length +
// sealed_overhead bytes); the plaintext may lie in place at sealed + nonce_size.
Status seal_into(const HeldKey& key, const unsigned char* plaintext, std::size_t length, unsigned char* sealed,
                 const RandomSource& random)
{
    const std::span<std::uint8_t> nonce(sealed, nonce_size);
    if (!random(nonce))
        return fail("no randomness");

    CipherContext context(EVP_CIPHER_CTX_new());
    unsigned char* ciphertext = sealed + nonce_size;
    int final_length = 0;
    // GCM's default nonce length is the 12 bytes we use.
    if (!context ||
        EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.key.data(), nonce.data()) != 1 ||
        !add_owner(context.get(), true, key.owner) || !run_cipher(context.get(), true, plaintext, length, ciphertext) ||
        EVP_EncryptFinal_ex(context.get(), ciphertext + length, &final_length) != 1 || final_length != 0 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, tag_size, ciphertext + length) != 1)
        return fail("not sealed");
    return ok();
}

// Opens the `length` + sealed_overhead bytes at `sealed` into `plaintext`
// (room for `length` bytes; it may be sealed + nonce_size). On failure the
// output is wiped: what a failed check leaves there is not to be trusted.
bool open_into(const HeldKey& key, const unsigned char* sealed, std::size_t length, unsigned char* plaintext)
{
    const unsigned char* nonce = sealed;
    const unsigned char* ciphertext = nonce + nonce_size;
    // The expected tag is copied first: opening in place overwrites nothing
    // past the ciphertext, but EVP takes the tag through a non-const pointer.
    unsigned char tag[tag_size];
    std::copy_n(ciphertext + length, tag_size, tag);

    CipherContext context(EVP_CIPHER_CTX_new());
    unsigned char final_block[EVP_MAX_BLOCK_LENGTH];
    int final_length = 0;
    if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.key.data(), nonce) != 1 ||
        !add_owner(context.get(), false, key.owner) ||
        !run_cipher(context.get(), false, ciphertext, length, plaintext) ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, tag_size, tag) != 1 ||
        EVP_DecryptFinal_ex(context.get(), final_block, &final_length) != 1) {
        OPENSSL_cleanse(plaintext, length);
        return false;
    }
    return true;
}

unsigned char* as_writable(std::string& buffer)
{
    return reinterpret_cast<unsigned char*>(buffer.data());
}

}  // namespace

Result<std::vector<std::uint8_t>> seal(const HeldKey& key, std::string_view plaintext, const RandomSource& random)
{
    std::vector<std::uint8_t> sealed(plaintext.size() + sealed_overhead);
    TRY_STATUS(seal_into(key, as_uchar(plaintext.data()), plaintext.size(), sealed.data(), random));
    return sealed;
}

Status seal_in_place(const HeldKey& key, std::string& buffer, const RandomSource& random)
{
    if (buffer.size() < nonce_size)
        return fail("not sealed");
    const std::size_t length = buffer.size() - nonce_size;
    buffer.resize(buffer.size() + tag_size);
    unsigned char* bytes = as_writable(buffer);
    return seal_into(key, bytes + nonce_size, length, bytes, random);
}

std::optional<std::string> open_sealed(const HeldKey& key, std::span<const std::uint8_t> sealed)
{
    if (sealed.size() < sealed_overhead)
        return std::nullopt;
    std::string plaintext(sealed.size() - sealed_overhead, '\0');
    if (!open_into(key, sealed.data(), plaintext.size(), as_writable(plaintext)))
        return std::nullopt;
    return plaintext;
}

bool open_in_place(const HeldKey& key, std::string& buffer)
{
    if (buffer.size() < sealed_overhead)
        return false;
    const std::size_t length = buffer.size() - sealed_overhead;
    unsigned char* bytes = as_writable(buffer);
    if (!open_into(key, bytes, length, bytes + nonce_size)) {
        OPENSSL_cleanse(bytes, buffer.size());
        return false;
    }
    buffer.resize(nonce_size + length);
    buffer.erase(0, nonce_size);
    return true;
}

}  // namespace zelmar::offline_cache
