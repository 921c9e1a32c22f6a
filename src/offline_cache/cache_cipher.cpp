#include "offline_cache/cache_cipher.h"

#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include <gcrypt.h>

#include "base/crypto_library.h"

namespace zelmar::offline_cache {
namespace {

struct CipherClose {
    // Closing also wipes the key schedule the handle holds.
    void operator()(gcry_cipher_hd_t handle) const { gcry_cipher_close(handle); }
};
using CipherHandle = std::unique_ptr<std::remove_pointer_t<gcry_cipher_hd_t>, CipherClose>;

const unsigned char* as_uchar(const void* bytes)
{
    return static_cast<const unsigned char*>(bytes);
}

// AES-256-GCM keyed with `key` and set to the nonce, with the owner id's
// UTF-8 bytes as the associated data (none for an empty id); none when the
// library cannot make it.
CipherHandle gcm_for(const HeldKey& key, const unsigned char* nonce)
{
    if (!crypto::library_ready())
        return nullptr;
    gcry_cipher_hd_t opened = nullptr;
    if (gcry_cipher_open(&opened, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0) != 0)
        return nullptr;
    CipherHandle handle(opened);
    if (gcry_cipher_setkey(handle.get(), key.key.data(), key.key.size()) != 0 ||
        gcry_cipher_setiv(handle.get(), nonce, nonce_size) != 0)
        return nullptr;
    if (!key.owner.empty() && gcry_cipher_authenticate(handle.get(), key.owner.data(), key.owner.size()) != 0)
        return nullptr;
    return handle;
}

// Runs the cipher over `length` bytes at `input` into `output`: the same
// place, or one apart from it.
bool run_cipher(gcry_cipher_hd_t gcm, bool encrypt, const unsigned char* input, std::size_t length,
                unsigned char* output)
{
    // In place, the library is handed no input of its own.
    const bool in_place = input == output;
    const unsigned char* from = in_place ? nullptr : input;
    const std::size_t from_length = in_place ? 0 : length;
    return (encrypt ? gcry_cipher_encrypt(gcm, output, length, from, from_length)
                    : gcry_cipher_decrypt(gcm, output, length, from, from_length)) == 0;
}

}  // namespace

HeldKey::HeldKey(std::string owner_id, const std::array<std::uint8_t, key_size>& key_bytes)
    : owner(std::move(owner_id)), key(key_bytes)
{
}

HeldKey::~HeldKey()
{
    explicit_bzero(key.data(), key.size());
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

    unsigned char* ciphertext = sealed + nonce_size;
    const CipherHandle gcm = gcm_for(key, nonce.data());
    if (!gcm || !run_cipher(gcm.get(), true, plaintext, length, ciphertext) ||
        gcry_cipher_gettag(gcm.get(), ciphertext + length, tag_size) != 0)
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
    // Opening in place overwrites the ciphertext only, not the tag after it.
    const unsigned char* tag = ciphertext + length;
    const CipherHandle gcm = gcm_for(key, nonce);
    // The tag is compared in constant time.
    if (!gcm || !run_cipher(gcm.get(), false, ciphertext, length, plaintext) ||
        gcry_cipher_checktag(gcm.get(), tag, tag_size) != 0) {
        explicit_bzero(plaintext, length);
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
        explicit_bzero(bytes, buffer.size());
        return false;
    }
    buffer.resize(nonce_size + length);
    buffer.erase(0, nonce_size);
    return true;
}

}  // namespace zelmar::offline_cache
