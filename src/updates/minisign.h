#pragma once

// Minisign public keys and signatures, and their check on OpenSSL's Ed25519
// and BLAKE2b-512.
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

// Checks that the signature is the key's, over `message`, and that its
// trusted comment is the one signed. The message is read in place, once.
Status verify(const PublicKey& key, const Signature& signature, std::string_view message);

}  // namespace zelmar::updates::minisign
