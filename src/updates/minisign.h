#pragma once

// Minisign public keys and signatures, and their check with nettle's Ed25519
// and libgcrypt's BLAKE2b-512.
//
// A public key file is an untrusted comment line and a key line: the base64
// of "Ed", the 8-byte key id and the 32-byte Ed25519 key. A signature file is
// an untrusted comment line; a signature line, the base64 of the algorithm
// ("ED": over the BLAKE2b-512 hash of the file; "Ed", the legacy form: over
// the file itself), the signing key's id and the 64-byte signature; a trusted
// comment line ("trusted comment: " and the comment); and the global
// signature line, the base64 of the 64-byte signature over the signature
// and the trusted comment together, so that the comment cannot be changed.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelmar::updates::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

enum class SignatureForm {
    Prehashed,  // "ED"
    Legacy,  // "Ed"
};

struct Signature {
    SignatureForm form = SignatureForm::Prehashed;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // without "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// The texts of the files. Lines end with "\n" (or "\r\n"); lines after the
// needed ones must be empty. Errors read "invalid minisign public key: {}"
// and "invalid minisign signature: {}" with the reason.
Result<PublicKey> parse_public_key(std::string_view file);
Result<Signature> parse_signature(std::string_view file);

// The same files as the update configuration and the release feed carry
// them: base64 of the whole file.
Result<PublicKey> decode_public_key(std::string_view base64_file);
Result<Signature> decode_signature(std::string_view base64_file);

// The key id as minisign prints it: 16 upper-case hexadecimal digits of the
// little-endian number.
std::string key_id_text(const KeyId& id);

using Digest = std::array<std::uint8_t, 64>;

// BLAKE2b-512 over bytes given piece by piece, so that a file can be hashed
// while it arrives rather than in a pass of its own afterwards.
class Blake2b512 {
public:
    Blake2b512();
    ~Blake2b512();
    Blake2b512(const Blake2b512&) = delete;
    Blake2b512& operator=(const Blake2b512&) = delete;

    void update(std::string_view bytes);
    // The digest of every byte given, and how many there were; an error
    // when the library could not hash them. The hasher is spent afterwards.
    Result<Digest> finish();
    std::uint64_t size() const { return m_size; }

private:
    struct Context;
    std::unique_ptr<Context> m_context;
    std::uint64_t m_size = 0;
    bool m_failed = false;
};

// Checks that the signature is the key's, over `message`, and that its
// trusted comment is the one signed. The message is read in place, once.
Status verify(const PublicKey& key, const Signature& signature, std::string_view message);

// The same for a signature of the prehashed form, given the message's
// BLAKE2b-512 digest in place of the message; a legacy signature, made over
// the message itself, cannot be checked this way and fails.
Status verify_digest(const PublicKey& key, const Signature& signature, const Digest& message_digest);

}  // namespace zelmar::updates::minisign
