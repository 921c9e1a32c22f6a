/*
 * Checks base64 encode and decode with the standard alphabet and '=' padding: known pairs both
 * ways, strict refusal of malformed text with its exact error text, and a round trip of a long run
 * of bytes.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace zelmar::base64 {
namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

TEST(Base64, EncodesWithPadding)
{
    struct Case { std::string_view bytes, want; };
    // The last case splits bytes FB FF BF into the six-bit groups 62, 63, 62, 63, the two symbols
    // past the letters and digits.
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF\xBF", "+/+/"},
    };
    for (auto [bytes, want] : cases) {
        SCOPED_TRACE(want);
        EXPECT_EQ(encode(bytes), want);
        auto back = decode(want);
        ASSERT_TRUE(back) << back.error().text;
        EXPECT_EQ(as_text(*back), bytes);
    }
}

TEST(Base64, DecodingIsStrict)
{
    struct Case { std::string_view text, want; };
    // Symbols are reported as byte values, 33 being '!'. A length that leaves one symbol over in
    // the last quad is a length error; two or three left over are a padding error.
    const Case cases[] = {
        // Bytes outside the alphabet, white space included.
        {"Zm9v!mFy", "Invalid symbol 33, offset 4."},
        {"Zm9v YmFy", "Invalid symbol 32, offset 4."},
        {"Zm9vYmFy\n", "Invalid symbol 10, offset 8."},
        {"Zm9-", "Invalid symbol 45, offset 3."},     // the URL-safe alphabet is not ours
        {"Zm9_", "Invalid symbol 95, offset 3."},
        // Padding inside the text, or too early in the last quad.
        {"Zg==Zm9v", "Invalid symbol 61, offset 2."},
        {"Zm9vZ===", "Invalid symbol 61, offset 5."},
        {"====", "Invalid symbol 61, offset 0."},
        {"Zg=a", "Invalid symbol 61, offset 2."},
        {"Zm9vY", "Invalid input length: 5"},
        {"Z", "Invalid input length: 1"},
        // Missing or short padding.
        {"Zg", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"Zm8", "Invalid padding"},
        // Stray bits in the last symbol: "Zh==" would also decode to "f".
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"Zm9vZm9=", "Invalid last symbol 57, offset 6."},
    };
    for (auto [text, want] : cases) {
        SCOPED_TRACE(text);
        auto got = decode(text);
        ASSERT_FALSE(got) << as_text(*got);
        EXPECT_EQ(got.error().text, want);
    }
}

TEST(Base64, RoundTripsEveryByteValue)
{
    std::vector<std::uint8_t> bytes;
    // 769 values of i*7 wrap through all 256 byte values, since 7 is odd. 769 = 3*256+1 leaves one
    // byte over, so padding is exercised too.
    for (int i = 0; i < 256 * 3 + 1; ++i)
        bytes.push_back(static_cast<std::uint8_t>(i * 7));
    auto back = decode(encode(bytes));
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, bytes);
}

}  // namespace
}  // namespace zelmar::base64
