#include "updates/minisign.h"

#include <algorithm>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gcrypt.h>
#include <nettle/eddsa.h>

#include "base/base64.h"
#include "base/crypto_library.h"
#include "base/text.h"

namespace zelmar::updates::minisign {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// The file's lines, each without its "\n" or "\r\n". `needed` lines must be
// there; any after them must be empty.
Result<std::vector<std::string_view>> file_lines(std::string_view file, std::size_t needed)
{
    auto lines = text::split_lines(file);
    for (auto& line : lines) {
        if (line.ends_with('\r'))
            line.remove_suffix(1);
    }
    if (lines.size() < needed)
        return fail(fmt::format("{} line(s), expected {}", lines.size(), needed));
    if (std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(needed), lines.end(),
                    [](std::string_view line) { return !line.empty(); }))
        return fail(fmt::format("text after the {} lines", needed));
    lines.resize(needed);
    return lines;
}

// One base64 line of exactly `size` bytes.
Result<std::vector<std::uint8_t>> decode_line(std::string_view line, std::size_t size, std::string_view what)
{
    auto bytes = base64::decode(line);
    if (!bytes)
        return fail(fmt::format("the {} line is not base64: {}", what, bytes.error().text));
    if (bytes->size() != size)
        return fail(fmt::format("the {} line holds {} bytes, expected {}", what, bytes->size(), size));
    return std::move(*bytes);
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& to, const std::vector<std::uint8_t>& from, std::size_t at)
{
    std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(at), N, to.begin());
}

Result<PublicKey> read_public_key(std::string_view file)
{
    auto lines = TRY(file_lines(file, 2));
    if (!lines[0].starts_with(untrusted_prefix))
        return fail("the first line is not an untrusted comment");
    auto raw = TRY(decode_line(lines[1], 42, "key"));
    if (raw[0] != 'E' || raw[1] != 'd')
        return fail("the key is not an Ed25519 key");
    PublicKey key;
    copy_into(key.key_id, raw, 2);
    copy_into(key.key, raw, 10);
    return key;
}

Result<Signature> read_signature(std::string_view file)
{
    auto lines = TRY(file_lines(file, 4));
    if (!lines[0].starts_with(untrusted_prefix))
        return fail("the first line is not an untrusted comment");
    auto raw = TRY(decode_line(lines[1], 74, "signature"));
    Signature signature;
    if (raw[0] == 'E' && raw[1] == 'D')
        signature.form = SignatureForm::Prehashed;
    else if (raw[0] == 'E' && raw[1] == 'd')
        signature.form = SignatureForm::Legacy;
    else
        return fail("an unknown signature algorithm");
    copy_into(signature.key_id, raw, 2);
    copy_into(signature.signature, raw, 10);
    if (!lines[2].starts_with(trusted_prefix))
        return fail("the third line is not a trusted comment");
    signature.trusted_comment = lines[2].substr(trusted_prefix.size());
    auto global = TRY(decode_line(lines[3], 64, "global signature"));
    copy_into(signature.global_signature, global, 0);
    return signature;
}

Result<std::string> decode_file(std::string_view base64_file)
{
    auto bytes = TRY(base64::decode(base64_file));
    return std::string(bytes.begin(), bytes.end());
}

// A libgcrypt hash, closed when dropped; none when the library cannot make
// one.
struct CloseMd {
    void operator()(gcry_md_hd_t md) const { gcry_md_close(md); }
};
using Md = std::unique_ptr<std::remove_pointer_t<gcry_md_hd_t>, CloseMd>;

Md open_md(int algorithm)
{
    gcry_md_hd_t opened = nullptr;
    if (!crypto::library_ready() || gcry_md_open(&opened, algorithm, 0) != 0)
        return nullptr;
    return Md(opened);
}

// The encodings of the eight points of small order: the neutral point, the
// point of order 2, the two of order 4 (y = 0) and the four of order 8.
// Under such a "key" A anyone can sign: R = [S]B, with any S, passes for
// every message whose hash k makes [k]A the neutral point (one in 8 or
// fewer). nettle takes these points as keys; minisign refuses them, and so
// does this check. Their other forms (y at or above the prime, or x's sign
// bit set where x is 0) nettle refuses itself.
constexpr std::array<std::array<std::uint8_t, 32>, 8> small_order_points = {{
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x85},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0xfa},
}};

// Whether `signature` (R and S) is key's Ed25519 signature of `message`.
//
// The check is nettle's (the library GnuTLS is built on, already loaded for
// HTTPS). It refuses an S at or above the group order (the equation alone is
// also met by S plus the order, which would give one signature many forms)
// and a point whose y is at or above the field's prime (another form of a
// smaller y), as minisign does; it hashes the message where it lies, however
// long. The one thing minisign refuses that nettle does not is a key of
// small order, checked here first.
bool ed25519_holds(const PublicKey& key, std::span<const std::uint8_t, 64> signature, std::string_view message)
{
    if (std::find(small_order_points.begin(), small_order_points.end(), key.key) != small_order_points.end())
        return false;
    return ed25519_sha512_verify(key.key.data(), message.size(), reinterpret_cast<const std::uint8_t*>(message.data()),
                                 signature.data()) == 1;
}

Result<Digest> blake2b_512(std::string_view message)
{
    Blake2b512 hash;
    hash.update(message);
    return hash.finish();
}

Status check_key_id(const PublicKey& key, const Signature& signature)
{
    if (signature.key_id != key.key_id)
        return fail(fmt::format("the signature was made with the key {}, not with the key {}",
                                key_id_text(signature.key_id), key_id_text(key.key_id)));
    return ok();
}

// The second half of every check: the global signature covers the
// signature and the trusted comment.
Status check_trusted_comment(const PublicKey& key, const Signature& signature)
{
    std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    global_message += signature.trusted_comment;
    if (!ed25519_holds(key, signature.global_signature, global_message))
        return fail("the signature's trusted comment was not signed with the key");
    return ok();
}

std::string_view as_text(const Digest& digest)
{
    return std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view file)
{
    auto key = read_public_key(file);
    if (!key)
        return fail("invalid minisign public key: " + key.error().text);
    return key;
}

Result<Signature> parse_signature(std::string_view file)
{
    auto signature = read_signature(file);
    if (!signature)
        return fail("invalid minisign signature: " + signature.error().text);
    return signature;
}

Result<PublicKey> decode_public_key(std::string_view base64_file)
{
    auto file = decode_file(base64_file);
    if (!file)
        return fail("invalid minisign public key: it is not base64: " + file.error().text);
    return parse_public_key(*file);
}

Result<Signature> decode_signature(std::string_view base64_file)
{
    auto file = decode_file(base64_file);
    if (!file)
        return fail("invalid minisign signature: it is not base64: " + file.error().text);
    return parse_signature(*file);
}

std::string key_id_text(const KeyId& id)
{
    // The key id is shown as the number its little-endian bytes make.
    KeyId reversed = id;
    std::reverse(reversed.begin(), reversed.end());
    return text::hex_bytes(reversed, text::HexCase::Upper);
}

struct Blake2b512::Context {
    Md md = open_md(GCRY_MD_BLAKE2B_512);
};

Blake2b512::Blake2b512() : m_context(std::make_unique<Context>())
{
    m_failed = !m_context->md;
}

Blake2b512::~Blake2b512() = default;

void Blake2b512::update(std::string_view bytes)
{
    m_size += bytes.size();
    if (!m_failed && !bytes.empty())
        gcry_md_write(m_context->md.get(), bytes.data(), bytes.size());
}

Result<Digest> Blake2b512::finish()
{
    const unsigned char* digest = m_failed ? nullptr : gcry_md_read(m_context->md.get(), GCRY_MD_BLAKE2B_512);
    if (!digest)
        return fail("BLAKE2b-512 is not available");
    m_failed = true;
    Digest copied{};
    std::copy_n(digest, copied.size(), copied.begin());
    return copied;
}

Status verify(const PublicKey& key, const Signature& signature, std::string_view message)
{
    // Another key's signature is refused before the message is hashed.
    TRY_STATUS(check_key_id(key, signature));
    if (signature.form == SignatureForm::Prehashed)
        return verify_digest(key, signature, TRY(blake2b_512(message)));
    if (!ed25519_holds(key, signature.signature, message))
        return fail("the signature does not match the signed data");
    return check_trusted_comment(key, signature);
}

Status verify_digest(const PublicKey& key, const Signature& signature, const Digest& message_digest)
{
    TRY_STATUS(check_key_id(key, signature));
    if (signature.form != SignatureForm::Prehashed)
        return fail("a signature of the legacy form is checked over the file itself");
    if (!ed25519_holds(key, signature.signature, as_text(message_digest)))
        return fail("the signature does not match the signed data");
    return check_trusted_comment(key, signature);
}

}  // namespace zelmar::updates::minisign
