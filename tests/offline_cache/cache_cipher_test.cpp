/*
 * Tests the cache cipher. seal encrypts a text with a held key, a nonce from a random source and
 * the key's owner as associated data, giving nonce, ciphertext and tag; open_sealed and
 * open_in_place reverse it. Counting random sources make the nonce predictable, so sealed bytes
 * can be compared with known hex, and a failing source reaches the "no randomness" error. Tamper
 * cases check that any change to bytes, key or owner makes opening fail. They also check that a
 * refused in-place open at least sealed_overhead long leaves only zeros.
 */
#include "offline_cache/cache_cipher.h"

#include <algorithm>
#include <functional>
#include <numeric>

#include <gtest/gtest.h>

#include "base/text.h"
#include "offline_cache/cache_file.h"

namespace zelmar::offline_cache {
namespace {

// Builds a key whose bytes count up from first over key_size bytes, tied to the given owner.
HeldKey key_of(std::string owner, std::uint8_t first)
{
    std::array<std::uint8_t, key_size> bytes{};
    std::iota(bytes.begin(), bytes.end(), first);
    return HeldKey(std::move(owner), bytes);
}

// Hands out 100, 101, 102, ... so a nonce is known in advance.
RandomSource counting_random(std::uint8_t first)
{
    // Fills any requested length with first, first+1, and so on, and reports success. Calling it
    // again repeats the same bytes.
    return [first](std::span<std::uint8_t> buffer) {
        std::iota(buffer.begin(), buffer.end(), first);
        return true;
    };
}

bool no_random(std::span<std::uint8_t>)
{
    // A source that always fails, to reach the error paths.
    return false;
}

// The bytes of a hexadecimal text (lower case, two digits a byte).
std::vector<std::uint8_t> from_hex(std::string_view hex)
{
    // Reads two digits per byte; the loop bound drops an odd final digit.
    std::vector<std::uint8_t> bytes;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2)
        bytes.push_back(
            static_cast<std::uint8_t>(text::hex_digit_value(hex[at]) * 16 + text::hex_digit_value(hex[at + 1])));
    return bytes;
}

TEST(Seal, IsStandardAes256GcmWithTheOwnerAsAssociatedData)
{
    // Sealed bytes as earlier builds wrote them, so that a cache file written
    // by one build opens in the next and the reverse. The first was made
    // independently with Python's cryptography
    // AESGCM(key).encrypt(nonce, text, owner), which gives the others too.
    struct Case {
        std::string owner;
        std::uint8_t key_first;
        std::string text;
        std::string_view sealed;
    };
    // Owners include an empty one and non-ASCII text; each pairs with a key start, a text and the
    // exact expected sealed bytes.
    const Case cases[] = {
        {"m-7", 0, R"({"user":{"id":"m-7"}})",
         "6465666768696a6b6c6d6e6f3339ab151c9b74a44540368cf85f48906ff52477f68ab6ac76713487f72904de2a05260ab3"},
        {"", 0, "", "6465666768696a6b6c6d6e6f609bd50f6ad76df665f048ba8c5fd706"},
        {"m-1", 9, "0123456789abcdef",
         "6465666768696a6b6c6d6e6ff78290fcfeb657ee3f7be14dc15a20a0519a85f68edcba8c065791e666e9231b"},
        {"lid-Zo\u00eb \u6771", 200,
         R"({"user":{"id":"lid-Zo\u00eb"},"appointments":[{"id":1,"start":"2024-05-01T09:00:00+02:00","note":"\u00e9t\u00e9"}]})",
         "6465666768696a6b6c6d6e6f23ecd4551971d6eba7b027ab2484dfee05c3a08c8c126db4b2be4f432e469986e4cba73a"
         "0f6c4f38f86c68d295114fc8a2a86c7490209194f34972d8e956865b30b0943754083cb69973c8a743389ec70a86b1df"
         "d32e368bcd3bd9efc34323a56bf4155b59157c9b3cc980e15931bb85a708fa56c2faea1db062085eb0f2117811d9be"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.owner + ": " + c.text);
        const HeldKey key = key_of(c.owner, c.key_first);
        // counting_random(100) fixes the nonce, so the output is reproducible.
        const auto sealed = seal(key, c.text, counting_random(100));
        ASSERT_TRUE(sealed);
        EXPECT_EQ(lower_hex_bytes(*sealed), c.sealed);
        const auto bytes = from_hex(c.sealed);
        // The same expected bytes must open both by copy and in place, where the buffer shrinks to
        // the plain text.
        EXPECT_EQ(open_sealed(key, bytes), c.text);
        std::string buffer(bytes.begin(), bytes.end());
        EXPECT_TRUE(open_in_place(key, buffer));
        EXPECT_EQ(buffer, c.text);
    }
}

TEST(Seal, ALongTextEndsInTheTagOfEarlierBuilds)
{
    // A text of many blocks and then some, as earlier builds sealed it (and
    // Python's cryptography does): the tag covers every byte of the
    // ciphertext, so the same tag means the same sealed bytes.
    std::string text(1 << 20 | 3, '\0');
    // (1 << 20) | 3 is one MiB plus three bytes, so the last block is partial. Adding at >> 16
    // shifts the pattern every 64 KiB, so the stretches differ.
    for (std::size_t at = 0; at < text.size(); ++at)
        text[at] = static_cast<char>("{}[]\"abc:,0123456789"[at * 7 % 20] + (at >> 16));
    const HeldKey key = key_of("member-1", 33);
    const auto sealed = seal(key, text, counting_random(1)).value();
    ASSERT_EQ(sealed.size(), text.size() + sealed_overhead);
    // Checks the nonce and the first 16 ciphertext bytes, then the tag, rather than a megabyte of
    // hex.
    EXPECT_EQ(lower_hex_bytes(std::span(sealed).first(nonce_size + 16)),
              "0102030405060708090a0b0c85623ac0d3dc43ad1b0328123a40f222");
    EXPECT_EQ(lower_hex_bytes(std::span(sealed).last(tag_size)), "09b95df07b038600514ac7bce2ee3ff9");
    EXPECT_EQ(open_sealed(key, sealed), text);
}

TEST(Seal, AddsANewNonceAndATagToEveryWrite)
{
    const HeldKey key = key_of("member-1", 7);
    const std::string text = R"({"appointments":[1,2,3]})";
    // With the default source, two seals of one text must differ because each takes a new nonce.
    const auto first = seal(key, text);
    const auto second = seal(key, text);
    ASSERT_TRUE(first && second);
    // Nonce and tag add 28 bytes to the text.
    EXPECT_EQ(first->size(), text.size() + 28);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(open_sealed(key, *first), text);
    EXPECT_EQ(open_sealed(key, *second), text);
}

TEST(Seal, EmptyPlaintextGives28BytesThatOpen)
{
    const HeldKey key = key_of("member-1", 7);
    const auto sealed = seal(key, "");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), 28u);
    EXPECT_EQ(open_sealed(key, *sealed), "");
}

TEST(Seal, FailsWithoutRandomness)
{
    // Both seal and new_cache_key report the failed source as an error rather than producing
    // bytes.
    EXPECT_EQ(seal(key_of("member-1", 7), "{}", no_random).error().text, "no randomness");
    EXPECT_EQ(new_cache_key("member-1", no_random).error().text, "no randomness");
    const auto made = new_cache_key("member-1", counting_random(5));
    ASSERT_TRUE(made);
    // The key is filled from the source, so counting from 5 equals key_of with 5 and the same
    // owner.
    EXPECT_EQ(*made, key_of("member-1", 5));
}

TEST(OpenSealed, OpensOnlyTheUnchangedBytesWithTheirKeyAndOwner)
{
    const HeldKey key = key_of("member-1", 7);
    const std::string text = R"({"user":{"id":"member-1"},"contacts":[]})";
    const auto sealed = seal(key, text).value();
    using Bytes = std::vector<std::uint8_t>;
    // Copies the sealed bytes and toggles the lowest bit of one byte.
    const auto flip = [&](std::size_t at) {
        Bytes changed = sealed;
        changed[at] ^= 0x01;
        return changed;
    };
    struct Case {
        const char* what;
        HeldKey key;
        Bytes bytes;
    };
    // Owner changes fail even when only the case differs or the owner is empty, since the owner is
    // bound in as associated data. Length changes and inputs shorter than nonce plus tag fail as
    // well.
    const Case cases[] = {
        {"another owner, same key", key_of("member-2", 7), sealed},
        {"an owner that only differs in case", key_of("Member-1", 7), sealed},
        {"no owner", key_of("", 7), sealed},
        {"another key, same owner", key_of("member-1", 8), sealed},
        {"a bit flipped in the nonce", key, flip(0)},
        {"a bit flipped in the ciphertext", key, flip(12 + text.size() / 2)},
        {"a bit flipped in the tag", key, flip(sealed.size() - 1)},
        {"one byte cut off", key, Bytes(sealed.begin(), sealed.end() - 1)},
        {"one byte added", key, [&] { Bytes longer = sealed; longer.push_back(0); return longer; }()},
        {"only nonce and tag", key, Bytes(sealed.begin(), sealed.begin() + 28)},
        {"27 bytes", key, Bytes(27, 0)},
        {"nothing", key, Bytes()},
    };
    ASSERT_EQ(open_sealed(key, sealed), text);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(open_sealed(c.key, c.bytes), std::nullopt);
        // Opening in place refuses the same, and leaves nothing of a guess.
        std::string buffer(c.bytes.begin(), c.bytes.end());
        EXPECT_FALSE(open_in_place(c.key, buffer));
        // Only buffers at least the overhead long are checked for zeroing; shorter ones are only
        // checked for refusal.
        if (buffer.size() >= sealed_overhead) {
            EXPECT_EQ(buffer, std::string(c.bytes.size(), '\0'));
        }
    }
}

TEST(SealInPlace, GivesTheBytesOfASealAndOpensInPlace)
{
    const HeldKey key = key_of("m-7", 0);
    const std::string text = R"({"user":{"id":"m-7"}})";
    // seal_in_place needs nonce_size bytes of room at the front, here filled with 'x', which the
    // nonce overwrites.
    std::string buffer(nonce_size, 'x');
    buffer += text;
    ASSERT_TRUE(seal_in_place(key, buffer, counting_random(100)));
    const auto sealed = seal(key, text, counting_random(100)).value();
    // With the same nonce source, the in-place result matches seal byte for byte.
    EXPECT_EQ(buffer, std::string(sealed.begin(), sealed.end()));

    ASSERT_TRUE(open_in_place(key, buffer));
    EXPECT_EQ(buffer, text);

    std::string empty(nonce_size, '\0');
    // A buffer holding only the nonce room seals the empty text into sealed_overhead bytes.
    ASSERT_TRUE(seal_in_place(key, empty));
    EXPECT_EQ(empty.size(), sealed_overhead);
    ASSERT_TRUE(open_in_place(key, empty));
    EXPECT_EQ(empty, "");

    std::string no_room = "{}";
    // Two bytes leave no room for the nonce, giving "not sealed".
    EXPECT_EQ(seal_in_place(key, no_room).error().text, "not sealed");
    std::string room(nonce_size, '\0');
    EXPECT_EQ(seal_in_place(key, room, no_random).error().text, "no randomness");
}

}  // namespace
}  // namespace zelmar::offline_cache
