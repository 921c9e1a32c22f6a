/*
 * Tests the minisign reader and verifier. parse_public_key and parse_signature turn the two-line
 * key file and the four-line signature file into PublicKey and Signature values, and
 * decode_public_key and decode_signature take the same files wrapped in base64. verify then checks
 * a Signature against a key and the file's bytes, and verify_digest checks it against a Blake2b512
 * digest of them. Parse cases are compared by their exact error text. The verify cases use fixed
 * tool signatures in both forms, signatures altered so only a lax check would pass them,
 * small-order keys, and live key pairs from MinisignKeys that the MinisignVerify fixture creates
 * once per suite.
 */
#include "updates/minisign.h"

#include <gtest/gtest.h>
#include <nettle/eddsa.h>
#include <nettle/sha2.h>

#include "base/base64.h"
#include "base/text.h"
#include "support/minisign_tool.h"

namespace zelmar::updates::minisign {
namespace {

using testing::MinisignKeys;

// Base64 of raw bytes, used to build the key and signature lines of the test files.
std::string b64(std::string_view bytes)
{
    return base64::encode(bytes);
}

// A key line's bytes: the algorithm, an id of 1..8, a key of 32 'k's.
std::string key_bytes(std::string_view algorithm = "Ed")
{
    // 2 + 8 + 32 = 42 bytes, the length the key line must hold. The id bytes 01..08 read back
    // through key_id_text as "0807060504030201", in reverse byte order.
    return std::string(algorithm) + "\x01\x02\x03\x04\x05\x06\x07\x08" + std::string(32, 'k');
}

// A signature line's bytes: the algorithm tag, the same id as key_bytes, and 64 's's, giving 2 + 8
// + 64 = 74 bytes. As the cases below show, "ED" marks the prehashed form and "Ed" the legacy one.
std::string signature_bytes(std::string_view algorithm = "ED")
{
    return std::string(algorithm) + "\x01\x02\x03\x04\x05\x06\x07\x08" + std::string(64, 's');
}

// Collapses a result to one string so each case is a single comparison: `good` on success,
// otherwise the error's text.
std::string error_or(const auto& result, std::string_view good)
{
    return result ? std::string(good) : result.error().text;
}

TEST(MinisignPublicKey, ReadsTheKeyFileAndNothingElse)
{
    struct Case {
        std::string file;
        std::string want;
    };
    const std::string comment = "untrusted comment: minisign public key 0807060504030201\n";
    // Each file paired with "ok" or the exact error parse_public_key must give. CRLF line ends, a
    // missing final newline and one extra blank line are accepted, but further text is not. The
    // trailing space fails at offset 56 because 42 bytes encode to 56 base64 characters, and a
    // signature tag on a key line is refused as not Ed25519.
    const Case cases[] = {
        {comment + b64(key_bytes()) + "\n", "ok"},
        {comment + b64(key_bytes()), "ok"},
        {"untrusted comment: x\r\n" + b64(key_bytes()) + "\r\n", "ok"},
        {comment + b64(key_bytes()) + "\n\n", "ok"},
        {"", "invalid minisign public key: 0 line(s), expected 2"},
        {comment, "invalid minisign public key: 1 line(s), expected 2"},
        {comment + b64(key_bytes()) + "\nmore\n", "invalid minisign public key: text after the 2 lines"},
        {"comment: x\n" + b64(key_bytes()) + "\n", "invalid minisign public key: the first line is not an untrusted "
                                                   "comment"},
        {comment + b64(key_bytes()) + " \n",
         "invalid minisign public key: the key line is not base64: Invalid symbol 32, offset 56."},
        {comment + b64(key_bytes().substr(0, 41)) + "\n",
         "invalid minisign public key: the key line holds 41 bytes, expected 42"},
        {comment + b64(key_bytes() + "x") + "\n",
         "invalid minisign public key: the key line holds 43 bytes, expected 42"},
        {comment + b64(key_bytes("ED")) + "\n", "invalid minisign public key: the key is not an Ed25519 key"},
    };
    for (const auto& [file, want] : cases) {
        // Names the failing file in the test output.
        SCOPED_TRACE(file);
        EXPECT_EQ(error_or(parse_public_key(file), "ok"), want);
    }
    // The file has no final newline here, yet the id and the key bytes must still come through.
    auto key = parse_public_key(comment + b64(key_bytes()));
    ASSERT_TRUE(key);
    EXPECT_EQ(key_id_text(key->key_id), "0807060504030201");
    // The last of the 32 key bytes, all of which are 'k'.
    EXPECT_EQ(key->key[31], 'k');

    // decode_public_key expects the whole key file in base64; the space at offset 3 is the first
    // bad symbol.
    EXPECT_EQ(error_or(decode_public_key("not base64!"), "ok"),
              "invalid minisign public key: it is not base64: Invalid symbol 32, offset 3.");
    EXPECT_TRUE(decode_public_key(b64(comment + b64(key_bytes()))));
}

TEST(MinisignSignature, ReadsBothFormsAndRefusesTheRest)
{
    struct Case {
        std::string file;
        std::string want;
    };
    const std::string comment = "untrusted comment: signature from minisign secret key\n";
    const std::string trusted = "trusted comment: timestamp:1\tversion:1.2.3\n";
    const std::string global = b64(std::string(64, 'g')) + "\n";
    const Case cases[] = {
        {comment + b64(signature_bytes("ED")) + "\n" + trusted + global, "prehashed"},
        {comment + b64(signature_bytes("Ed")) + "\n" + trusted + global, "legacy"},
        {comment + b64(signature_bytes("ED")) + "\n" + "trusted comment: \n" + global, "prehashed"},
        {comment + b64(signature_bytes("ED")) + "\n" + trusted + b64(std::string(64, 'g')), "prehashed"},
        {comment + b64(signature_bytes("ED")) + "\n" + trusted,
         "invalid minisign signature: 3 line(s), expected 4"},
        {comment + b64(signature_bytes("ED")) + "\n" + trusted + global + "x",
         "invalid minisign signature: text after the 4 lines"},
        {"untrusted: x\n" + b64(signature_bytes("ED")) + "\n" + trusted + global,
         "invalid minisign signature: the first line is not an untrusted comment"},
        {comment + b64(signature_bytes("EE")) + "\n" + trusted + global,
         "invalid minisign signature: an unknown signature algorithm"},
        {comment + b64(signature_bytes("ED") + "!") + "\n" + trusted + global,
         "invalid minisign signature: the signature line holds 75 bytes, expected 74"},
        {comment + b64(signature_bytes("ED")) + "\n" + "comment: x\n" + global,
         "invalid minisign signature: the third line is not a trusted comment"},
        {comment + b64(signature_bytes("ED")) + "\n" + trusted + b64(std::string(63, 'g')) + "\n",
         "invalid minisign signature: the global signature line holds 63 bytes, expected 64"},
        {comment + "@@@@\n" + trusted + global,
         "invalid minisign signature: the signature line is not base64: Invalid symbol 64, offset 0."},
    };
    for (const auto& [file, want] : cases) {
        SCOPED_TRACE(file);
        auto got = parse_signature(file);
        // Maps success to the parsed form's name so that forms and errors share one comparison.
        EXPECT_EQ(got ? (got->form == SignatureForm::Prehashed ? "prehashed" : "legacy") : got.error().text, want);
    }
    auto signature = parse_signature(comment + b64(signature_bytes("ED")) + "\n" + trusted + global);
    ASSERT_TRUE(signature);
    // The "trusted comment: " prefix and the newline are dropped, and the tab inside is kept.
    EXPECT_EQ(signature->trusted_comment, "timestamp:1\tversion:1.2.3");
    EXPECT_EQ(key_id_text(signature->key_id), "0807060504030201");
    // '=' padding at offset 0 is not valid base64.
    EXPECT_EQ(error_or(decode_signature("=="), "ok"),
              "invalid minisign signature: it is not base64: Invalid symbol 61, offset 0.");
}

// A key and signatures that the minisign tool made once, in both forms, of
// the bytes below: the check holds to the tool's own bytes, whatever tool a
// machine has.
constexpr std::string_view fixed_package = "Zelmar update package, version 0.2.0\n";
// The key id in the comment line must equal key_id_text of the id parsed from the key line, as the
// test below checks.
constexpr std::string_view fixed_public_key =
    "untrusted comment: minisign public key EA7067A106193A6F\n"
    "RWRvOhkGoWdw6lCu8OcgqsgMwyLB409kpd3AojsPuHARybvj4fGO7vZD\n";
constexpr std::string_view fixed_prehashed =
    "untrusted comment: signature from minisign secret key\n"
    "RURvOhkGoWdw6nErRpHK4iTVGhSNKyEyHrUTk463lHPTEQ04Y8Xx8yjEmoJHIwEq69WDrDQU3AHPaoKJIS6cKnlZ4zJ8ZdGQSAQ=\n"
    "trusted comment: timestamp:1700000000\tfile:package.bin\tversion:0.2.0\n"
    "uasjun3BlYsk/JDcD5FFNAAiDY7xj0e3V7ZwsbKkA/VOVWFjgU75pe5dyOtFXfNxuoyFw5kmsqp3eku8JWovDA==\n";
constexpr std::string_view fixed_legacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWRvOhkGoWdw6pBO8dt598T86KiRV1JGhUAgkoo3PJpX6vyeM1ozOWtFf0vMzW1lpMCuAR8930oMabQob5ovuPNIviqg1v7U/wo=\n"
    "trusted comment: timestamp:1700000000\tfile:package.bin\tversion:0.2.0\n"
    "B0bQX0Hp0j47QDcUZ6M1mhaxrUM1uzObbh5cMIWAKnu9BUFd1dlrRyDEeFZb/c+mwewqW1UETlQKOanN+glODQ==\n";

// The same signature with the order of the curve's group added to its second
// half: a point of the same check for a lax verifier, refused by a strict one.
std::array<std::uint8_t, 64> with_group_order_added(std::array<std::uint8_t, 64> signature)
{
    // Bytes of the order, least significant first, to match the little-endian order in which the
    // loop below adds.
    constexpr std::array<std::uint8_t, 32> order = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                    0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    // Adds byte by byte from byte 0 upward with a carry, so only bytes 32..63 change; any carry
    // out of the last byte is dropped.
    unsigned carry = 0;
    for (std::size_t at = 0; at < order.size(); ++at) {
        const unsigned sum = signature[32 + at] + order[at] + carry;
        signature[32 + at] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    return signature;
}

TEST(MinisignFixed, ChecksTheToolsSignaturesOfBothForms)
{
    // .value() throws if the fixed key no longer parses, which fails the test.
    const auto key = parse_public_key(fixed_public_key).value();
    EXPECT_EQ(key_id_text(key.key_id), "EA7067A106193A6F");
    // Both files sign the same package with the same key, so each must pass the same checks and
    // fail them with the same messages.
    for (auto file : {fixed_prehashed, fixed_legacy}) {
        const auto signature = parse_signature(file).value();
        SCOPED_TRACE(signature.form == SignatureForm::Prehashed ? "prehashed" : "legacy");
        EXPECT_EQ(signature.trusted_comment, "timestamp:1700000000\tfile:package.bin\tversion:0.2.0");
        EXPECT_EQ(error_or(verify(key, signature, fixed_package), "ok"), "ok");

        // Replacing the final newline with a space must break the match.
        std::string changed(fixed_package);
        changed.back() = ' ';
        EXPECT_EQ(error_or(verify(key, signature, changed), "ok"), "the signature does not match the signed data");

        // An altered signature half fails as a data mismatch, while an altered global signature
        // fails as an unsigned trusted comment, so the two checks are told apart by their
        // messages.
        auto stretched = signature;
        stretched.signature = with_group_order_added(signature.signature);
        EXPECT_EQ(error_or(verify(key, stretched, fixed_package), "ok"), "the signature does not match the signed data");
        auto stretched_global = signature;
        stretched_global.global_signature = with_group_order_added(signature.global_signature);
        EXPECT_EQ(error_or(verify(key, stretched_global, fixed_package), "ok"),
                  "the signature's trusted comment was not signed with the key");

        // Keys of the same id that are no key: a y above the field's prime,
        // a point of small order whose y is 0 (which some of the library's
        // checks abort on), the neutral point.
        for (std::uint8_t first : {0xff, 0x00, 0x01}) {
            // `first` picks the key bytes: 0xff fills all 32 bytes with 0xff, 0x00 leaves all 32
            // at zero, and 0x01 sets only byte 0, followed by 31 zeros.
            auto odd_key = key;
            odd_key.key.fill(first == 0xff ? 0xff : 0x00);
            odd_key.key[0] = first;
            EXPECT_EQ(error_or(verify(odd_key, signature, fixed_package), "ok"),
                      "the signature does not match the signed data");
        }
    }

    // The digest is fed in two updates, the first 10 bytes and then the rest, and verify_digest
    // must accept it for the prehashed signature just as verify accepts the whole file.
    Blake2b512 hasher;
    hasher.update(fixed_package.substr(0, 10));
    hasher.update(fixed_package.substr(10));
    EXPECT_EQ(error_or(verify_digest(key, parse_signature(fixed_prehashed).value(), hasher.finish().value()), "ok"),
              "ok");
}

// The 32 bytes that 64 hexadecimal digits stand for.
std::array<std::uint8_t, 32> from_hex(std::string_view digits)
{
    // Each pair of digits gives one byte, high digit first; for example "26" becomes 2*16 + 6 =
    // 38.
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t at = 0; at < bytes.size(); ++at)
        bytes[at] = static_cast<std::uint8_t>(text::hex_digit_value(digits[2 * at]) * 16 +
                                              text::hex_digit_value(digits[2 * at + 1]));
    return bytes;
}

// An Ed25519 signature that anyone can make for a key A of small order:
// R = [a]B for a scalar a of one's own and S = a (below the group order).
// [S]B - [k]A is R whenever [k]A is the neutral point, that is for one
// message in 8 (or 4, 2, 1, by A's order).
std::array<std::uint8_t, 64> signature_for_any_small_order_key()
{
    // A fixed secret of 32 0x5a bytes. Its public key [a]B is written into the first 32 bytes and
    // serves as R.
    std::array<std::uint8_t, 32> secret{};
    secret.fill(0x5a);
    std::array<std::uint8_t, 64> signature{};
    ed25519_sha512_public_key(signature.data(), secret.data());
    // a is the clamped first half of the secret's SHA-512, below 2^255;
    // S is a less the group order as often as it goes (at most 15 times).
    std::array<std::uint8_t, 64> hash{};
    // SHA-512 of the secret, the hash from which Ed25519 derives the scalar a.
    sha512_ctx sha;
    sha512_init(&sha);
    sha512_update(&sha, secret.size(), secret.data());
    sha512_digest(&sha, hash.size(), hash.data());
    // Clears the low 3 bits and the top bit, and sets bit 254.
    hash[0] &= 0xf8;
    hash[31] = static_cast<std::uint8_t>((hash[31] & 0x7f) | 0x40);
    constexpr std::array<std::uint8_t, 32> order = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                    0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    // Compares the low 32 bytes with the order from the top byte down. Equality counts as "at
    // least", so the loop below ends strictly under the order.
    const auto at_least_order = [&] {
        for (std::size_t at = order.size(); at-- > 0;) {
            if (hash[at] != order[at])
                return hash[at] > order[at];
        }
        return true;
    };
    while (at_least_order()) {
        // Subtracts the order once with a borrow, from byte 0 upward. The while loop repeats this
        // until the value is below the order.
        int borrow = 0;
        for (std::size_t at = 0; at < order.size(); ++at) {
            const int difference = hash[at] - order[at] - borrow;
            hash[at] = static_cast<std::uint8_t>(difference);
            borrow = difference < 0 ? 1 : 0;
        }
    }
    // S fills the second half, after R.
    std::copy_n(hash.begin(), 32, signature.begin() + 32);
    return signature;
}

TEST(MinisignSmallOrderKey, IsRefusedEvenWhereTheEquationHolds)
{
    // The neutral point, the point of order 2, those of order 4 (y = 0) and
    // those of order 8.
    const std::string_view keys[] = {
        "0100000000000000000000000000000000000000000000000000000000000000",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0000000000000000000000000000000000000000000000000000000000000080",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
    };
    const auto forged = signature_for_any_small_order_key();
    // The library's own check, which tests only the equation. It shows the forged signature would
    // pass that alone, and verify must still refuse it.
    const auto equation_holds = [&](const PublicKey& key, std::string_view message) {
        return ed25519_sha512_verify(key.key.data(), message.size(),
                                     reinterpret_cast<const std::uint8_t*>(message.data()), forged.data()) == 1;
    };
    // The first text of the form "<prefix><n>" over which the forged
    // signature's equation holds for the key (`signed_bytes` gives the bytes
    // signed for a text).
    const auto first_that_holds = [&](const PublicKey& key, const std::string& prefix, const auto& signed_bytes) {
        // The equation holds for about one text in 8 or more often, so 1000 tries finding none
        // means the forged signature is unusable for that key.
        for (int n = 0; n < 1000; ++n) {
            const std::string text = prefix + std::to_string(n);
            if (equation_holds(key, signed_bytes(text)))
                return text;
        }
        ADD_FAILURE() << "the forged signature holds over none of the texts";
        return std::string();
    };
    // Every key is tried in both forms: 8 keys by 2 forms.
    for (auto hex : keys) {
        for (auto form : {SignatureForm::Prehashed, SignatureForm::Legacy}) {
            SCOPED_TRACE(std::string(hex) + (form == SignatureForm::Prehashed ? " prehashed" : " legacy"));
            PublicKey key;
            key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
            key.key = from_hex(hex);
            // A signature that would pass on the equation alone, both over
            // the package and over the trusted comment.
            Signature signature;
            // Both halves get the same forged bytes, since they depend on no message.
            signature.form = form;
            signature.key_id = key.key_id;
            signature.signature = forged;
            signature.global_signature = forged;
            // In the prehashed form the equation must hold over the Blake2b-512 digest of the
            // text, and in the legacy form over the text itself.
            const std::string package = first_that_holds(key, "package ", [&](const std::string& text) {
                if (form == SignatureForm::Legacy)
                    return text;
                Blake2b512 hasher;
                hasher.update(text);
                const auto digest = hasher.finish().value();
                return std::string(digest.begin(), digest.end());
            });
            // The global signature covers the 64 signature bytes followed by the trusted comment,
            // so the comment is searched for over that concatenation.
            const std::string signed_part(forged.begin(), forged.end());
            signature.trusted_comment = first_that_holds(key, "version:", [&](const std::string& text) {
                return signed_part + text;
            });
            // Both equations hold, so only a refusal of small-order keys yields this mismatch.
            EXPECT_EQ(error_or(verify(key, signature, package), "ok"), "the signature does not match the signed data");
        }
    }
}

TEST(Blake2b512, GivesTheStandardDigests)
{
    struct Case {
        std::string text;
        std::string_view digest;
    };
    // RFC 7693's "abc", and digests from Python's hashlib.blake2b.
    const Case cases[] = {
        {"", "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce"},
        {"abc", "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"},
        {std::string(1000, 'z'), "8bbebdbb1dea41681ddb2b3e954c72668552c7b4b5245228be3b96d7ed98babd281241227e719321ce1233b3e45c96480dad069d2d382d4e7c768c6ee3c0a781"},
    };
    // Each digest is compared as lower-case hex. The trace shows the text's length rather than the
    // possibly long text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.size());
        Blake2b512 hasher;
        hasher.update(c.text);
        // finish returns a result that can fail, so its error is printed before the digest is
        // used.
        const auto digest = hasher.finish();
        ASSERT_TRUE(digest) << digest.error().text;
        EXPECT_EQ(text::hex_bytes(*digest, text::HexCase::Lower), c.digest);
    }
}

// Two key pairs are created once in SetUpTestSuite and freed in TearDownTestSuite, and every test
// shares them; other_keys stands for a different signer.
class MinisignVerify : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        keys = new MinisignKeys();
        other_keys = new MinisignKeys();
    }
    static void TearDownTestSuite()
    {
        delete keys;
        delete other_keys;
    }
    // Parses a pair's public key file into the PublicKey that verify and verify_digest take.
    static PublicKey key(const MinisignKeys& of) { return *parse_public_key(of.public_key_file()); }

    static inline MinisignKeys* keys = nullptr;
    static inline MinisignKeys* other_keys = nullptr;
};

TEST_F(MinisignVerify, AcceptsTheToolsSignaturesInBothForms)
{
    // An ELF-like header followed by 100000 zero bytes, so embedded NULs and a large body are both
    // signed and checked.
    const std::string package = "\x7f" "ELF the package's bytes\n" + std::string(100000, '\0');
    for (auto form : {MinisignKeys::Form::Prehashed, MinisignKeys::Form::Legacy}) {
        SCOPED_TRACE(form == MinisignKeys::Form::Prehashed ? "prehashed" : "legacy");
        auto signature = parse_signature(keys->sign(package, "timestamp:1\tversion:0.2.0", form));
        ASSERT_TRUE(signature) << signature.error().text;
        EXPECT_EQ(signature->form,
                  form == MinisignKeys::Form::Prehashed ? SignatureForm::Prehashed : SignatureForm::Legacy);
        EXPECT_EQ(signature->trusted_comment, "timestamp:1\tversion:0.2.0");
        EXPECT_TRUE(verify(key(*keys), *signature, package));
        // An empty package, signed with the trusted comment "empty", must verify as well.
        EXPECT_TRUE(verify(key(*keys), *parse_signature(keys->sign("", "empty", form)), ""));
    }
}

TEST_F(MinisignVerify, RefusesAnotherKeyAnotherPackageAndAnotherComment)
{
    const std::string package(4096, 'p');
    for (auto form : {MinisignKeys::Form::Prehashed, MinisignKeys::Form::Legacy}) {
        SCOPED_TRACE(form == MinisignKeys::Form::Prehashed ? "prehashed" : "legacy");
        const auto good = *parse_signature(keys->sign(package, "version:0.2.0", form));

        // A key with a different id is refused on the id, and the message names both ids.
        auto theirs = verify(key(*other_keys), good, package);
        ASSERT_FALSE(theirs);
        EXPECT_EQ(theirs.error().text,
                  "the signature was made with the key " + key_id_text(good.key_id) + ", not with the key " +
                      key_id_text(key(*other_keys).key_id));

        // Another key that claims our key's id.
        auto impostor = *parse_signature(other_keys->sign(package, "version:0.2.0", form));
        // With the id relabelled, the id check passes, so only the signature itself can refuse it.
        impostor.key_id = good.key_id;
        EXPECT_EQ(error_or(verify(key(*keys), impostor, package), "ok"), "the signature does not match the signed data");

        // Flips the low bit of the first, the middle and the last byte in turn.
        for (std::size_t at : {std::size_t{0}, package.size() / 2, package.size() - 1}) {
            std::string flipped = package;
            flipped[at] ^= 0x01;
            EXPECT_EQ(error_or(verify(key(*keys), good, flipped), "ok"), "the signature does not match the signed data");
        }
        // Dropping the last byte must fail too.
        EXPECT_EQ(error_or(verify(key(*keys), good, package.substr(0, package.size() - 1)), "ok"),
                  "the signature does not match the signed data");

        auto changed_comment = good;
        changed_comment.trusted_comment = "version:9.9.9";
        EXPECT_EQ(error_or(verify(key(*keys), changed_comment, package), "ok"),
                  "the signature's trusted comment was not signed with the key");

        // The other form's algorithm over the same signature bytes.
        auto other_form = good;
        // Switching the form makes verify check the same bytes over the digest instead of the
        // file, or the reverse, so it must not match.
        other_form.form = form == MinisignKeys::Form::Prehashed ? SignatureForm::Legacy : SignatureForm::Prehashed;
        EXPECT_EQ(error_or(verify(key(*keys), other_form, package), "ok"), "the signature does not match the signed data");
    }
}

TEST_F(MinisignVerify, AHashTakenPieceByPieceChecksAsTheWholeFileDoes)
{
    const std::string package = "\x7f" "ELF" + std::string(200000, 'q') + "end";
    const auto signature = *parse_signature(keys->sign(package, "version:0.2.0"));
    // However the bytes come, the digest is the file's.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{16384}, package.size()}) {
        SCOPED_TRACE(piece);
        Blake2b512 hasher;
        // An empty update must leave the digest unchanged.
        hasher.update("");
        for (std::size_t at = 0; at < package.size(); at += piece)
            hasher.update(std::string_view(package).substr(at, piece));
        // size() counts every byte fed in, whatever the piece size.
        EXPECT_EQ(hasher.size(), package.size());
        auto digest = hasher.finish();
        ASSERT_TRUE(digest) << digest.error().text;
        EXPECT_TRUE(verify_digest(key(*keys), signature, *digest));
    }

    Blake2b512 short_one;
    short_one.update(std::string_view(package).substr(0, package.size() - 1));
    // A digest of all but the last byte must not match.
    EXPECT_EQ(error_or(verify_digest(key(*keys), signature, *short_one.finish()), "ok"),
              "the signature does not match the signed data");
    Blake2b512 whole;
    whole.update(package);
    const auto digest = *whole.finish();
    // verify_digest checks the key id before the signature, as verify does.
    EXPECT_EQ(error_or(verify_digest(key(*other_keys), signature, digest), "ok"),
              "the signature was made with the key " + key_id_text(signature.key_id) + ", not with the key " +
                  key_id_text(key(*other_keys).key_id));
    auto changed_comment = signature;
    changed_comment.trusted_comment = "version:9.9.9";
    EXPECT_EQ(error_or(verify_digest(key(*keys), changed_comment, digest), "ok"),
              "the signature's trusted comment was not signed with the key");
    // A legacy signature covers the file itself, never a digest of it.
    const auto legacy = *parse_signature(keys->sign(package, "version:0.2.0", MinisignKeys::Form::Legacy));
    EXPECT_EQ(error_or(verify_digest(key(*keys), legacy, digest), "ok"),
              "a signature of the legacy form is checked over the file itself");
}

}  // namespace
}  // namespace zelmar::updates::minisign
