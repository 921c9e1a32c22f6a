#include "updates/minisign.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gcrypt.h>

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

// libgcrypt's objects, released when dropped.
template <auto release>
struct Release {
    template <class Object>
    void operator()(Object* object) const
    {
        release(object);
    }
};
template <class Handle, auto release>
using Owned = std::unique_ptr<std::remove_pointer_t<Handle>, Release<release>>;
using Sexp = Owned<gcry_sexp_t, gcry_sexp_release>;
using Mpi = Owned<gcry_mpi_t, gcry_mpi_release>;
using Point = Owned<gcry_mpi_point_t, gcry_mpi_point_release>;
using Context = Owned<gcry_ctx_t, gcry_ctx_release>;
using Md = Owned<gcry_md_hd_t, gcry_md_close>;

// A hash of the algorithm; none when the library cannot make one.
Md open_md(int algorithm)
{
    gcry_md_hd_t opened = nullptr;
    if (!crypto::library_ready() || gcry_md_open(&opened, algorithm, 0) != 0)
        return nullptr;
    return Md(opened);
}

// Numbers of Ed25519, little-endian. The second half of a signature (S)
// must be below the group order: the equation alone is also met by S plus
// the order, which would give one signature many forms, and minisign, like
// every strict verifier, refuses all but the first. A point's y must be below
// the field's prime: a larger one is another form of a smaller y.
constexpr std::array<std::uint8_t, 32> group_order = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
constexpr std::array<std::uint8_t, 32> field_prime = {
    0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};

// Whether the little-endian number is below the bound.
bool below(std::span<const std::uint8_t, 32> number, const std::array<std::uint8_t, 32>& bound)
{
    for (std::size_t at = number.size(); at-- > 0;) {
        if (number[at] != bound[at])
            return number[at] < bound[at];
    }
    return false;
}

// The y of an encoded point: its bytes without the top bit (x's sign).
std::array<std::uint8_t, 32> point_y(std::span<const std::uint8_t, 32> encoded)
{
    std::array<std::uint8_t, 32> y{};
    std::copy(encoded.begin(), encoded.end(), y.begin());
    y[31] &= 0x7f;
    return y;
}

// The number whose little-endian bytes these are.
Mpi little_endian_number(std::span<const std::uint8_t> bytes)
{
    const std::vector<std::uint8_t> big_endian(bytes.rbegin(), bytes.rend());
    gcry_mpi_t number = nullptr;
    if (gcry_mpi_scan(&number, GCRYMPI_FMT_USG, big_endian.data(), big_endian.size(), nullptr) != 0)
        return nullptr;
    return Mpi(number);
}

// A point of the curve as Ed25519 writes it: y in 32 little-endian bytes,
// the top bit holding the lowest bit of x.
std::optional<std::array<std::uint8_t, 32>> encoded_point(gcry_mpi_point_t point, gcry_ctx_t curve)
{
    const Mpi x(gcry_mpi_new(0));
    const Mpi y(gcry_mpi_new(0));
    std::array<std::uint8_t, 32> big_endian{};
    std::size_t length = 0;
    if (!x || !y || gcry_mpi_ec_get_affine(x.get(), y.get(), point, curve) != 0 ||
        gcry_mpi_print(GCRYMPI_FMT_USG, big_endian.data(), big_endian.size(), &length, y.get()) != 0)
        return std::nullopt;
    std::array<std::uint8_t, 32> encoded{};
    std::reverse_copy(big_endian.begin(), big_endian.begin() + static_cast<std::ptrdiff_t>(length), encoded.begin());
    if (gcry_mpi_test_bit(x.get(), 0))
        encoded[31] |= 0x80;
    return encoded;
}

// Whether `signature` (R and S) is key's Ed25519 signature of `message`:
// S is below the group order and [S]B - [k]A is R, with k the SHA-512 of
// R, A and the message. False also when the library cannot run the check.
//
// libgcrypt's own Ed25519 check (gcry_pk_verify) will not serve: it takes the
// message inside an S-expression, which holds no value of 64 KiB or more
// (the process aborts then); it lets S be as large as it comes; and it aborts
// the process on a key whose y is small. So the equation is worked here with
// the library's curve arithmetic, and the message is hashed where it lies,
// however long.
bool ed25519_holds(const PublicKey& key, std::span<const std::uint8_t, 64> signature, std::string_view message)
{
    const auto r = signature.first<32>();
    const auto s = signature.last<32>();
    if (!crypto::library_ready() || !below(s, group_order) || !below(point_y(key.key), field_prime))
        return false;

    gcry_sexp_t key_expression = nullptr;
    if (gcry_sexp_build(&key_expression, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                        static_cast<int>(key.key.size()), key.key.data()) != 0)
        return false;
    const Sexp key_held(key_expression);
    // The curve with the key's point decoded: x is found from y by the
    // curve's equation, and a y for which there is none fails here. (The
    // point is not checked again with gcry_mpi_ec_curve_point, which aborts
    // the process on a point whose y is small.)
    gcry_ctx_t made = nullptr;
    if (gcry_mpi_ec_new(&made, key_held.get(), nullptr) != 0)
        return false;
    const Context curve(made);
    const Point a(gcry_mpi_ec_get_point("q", curve.get(), 1));
    const Point b(gcry_mpi_ec_get_point("g", curve.get(), 1));
    if (!a || !b)
        return false;

    const Md sha512 = open_md(GCRY_MD_SHA512);
    if (!sha512)
        return false;
    gcry_md_write(sha512.get(), r.data(), r.size());
    gcry_md_write(sha512.get(), key.key.data(), key.key.size());
    gcry_md_write(sha512.get(), message.data(), message.size());
    const unsigned char* k_bytes = gcry_md_read(sha512.get(), GCRY_MD_SHA512);
    if (!k_bytes)
        return false;
    // k is taken modulo the group order, as OpenSSL and the reference code
    // do: for a key of the curve's large group that changes nothing, and for
    // a key of small order it gives their answer.
    const Mpi k = little_endian_number(std::span(k_bytes, 64));
    const Mpi order = little_endian_number(group_order);
    const Mpi s_number = little_endian_number(s);
    const Point sb(gcry_mpi_point_new(0));
    const Point ka(gcry_mpi_point_new(0));
    const Point found(gcry_mpi_point_new(0));
    if (!k || !order || !s_number || !sb || !ka || !found)
        return false;
    gcry_mpi_mod(k.get(), k.get(), order.get());
    gcry_mpi_ec_mul(sb.get(), s_number.get(), b.get(), curve.get());
    gcry_mpi_ec_mul(ka.get(), k.get(), a.get(), curve.get());
    gcry_mpi_ec_sub(found.get(), sb.get(), ka.get(), curve.get());
    // R, the key and the message are all public: no need to compare in
    // constant time.
    const auto encoded = encoded_point(found.get(), curve.get());
    return encoded && std::equal(encoded->begin(), encoded->end(), r.begin());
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
