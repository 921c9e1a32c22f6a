#include "base/text.h"

#include <gtest/gtest.h>

namespace zelmar::text {
namespace {

TEST(Utf8, ValidityFollowsTheUnicodeTable)
{
    struct Case { std::string_view bytes; bool valid; };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9t\xC3\xA9", true},            // été
        {"\xE2\x82\xAC", true},                 // €
        {"\xF0\x9F\x98\x80", true},             // U+1F600
        {"\xF4\x8F\xBF\xBF", true},             // U+10FFFF
        {"\xC0\xAF", false},                    // overlong "/"
        {"\xE0\x80\xAF", false},                // overlong, three bytes
        {"\xED\xA0\x80", false},                // surrogate U+D800
        {"\xF4\x90\x80\x80", false},            // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\x80", false},                        // lone continuation
        {"\xC3", false},                        // cut short
        {"\xE2\x82", false},
        {"a\xFF" "b", false},
    };
    for (auto [bytes, valid] : cases) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        EXPECT_EQ(is_valid_utf8(bytes), valid);
    }
}

TEST(Utf8, RepairReplacesEachMaximalIllFormedPiece)
{
    using namespace std::string_view_literals;
    // For a C string, a NUL is replaced too; elsewhere it is a character.
    struct Case { std::string_view bytes, want, for_c_string; };
    const Case cases[] = {
        {"ok \xC3\xA9", "ok \xC3\xA9", "ok \xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b", "a\xEF\xBF\xBD" "b"},
        // A cut-short sequence is one replacement, not one per byte.
        {"\xE2\x82" "x", "\xEF\xBF\xBD" "x", "\xEF\xBF\xBD" "x"},
        // Bytes that can start nothing are replaced one by one.
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        {"a\0b\0"sv, "a\0b\0"sv, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
    };
    for (auto [bytes, want, for_c_string] : cases) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        EXPECT_EQ(to_valid_utf8(bytes), want);
        EXPECT_EQ(to_valid_utf8_without_nul(bytes), for_c_string);
    }
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds)
{
    struct Case { std::string_view text, want; };
    const Case cases[] = {
        {"", ""},
        {"  \t\n", ""},
        {" PC-01 ", "PC-01"},
        {"\v\f\r x y \x0B", "x y"},
        {"\xC2\x85\xC2\xA0name\xE3\x80\x80", "name"},             // U+0085, U+00A0, U+3000
        {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A" "a", "a"},        // U+1680, U+2000, U+200A
        {"a\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F", "a"},  // U+2028, 2029, 202F, 205F
        // Zero-width space and the byte-order mark are no white space.
        {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},
        {"\xEF\xBB\xBF" "a", "\xEF\xBB\xBF" "a"},
        // An ill-formed byte stays, and so does the white space inside.
        {" \xFF a ", "\xFF a"},
    };
    for (auto [text, want] : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(trim(text), want);
        EXPECT_EQ(is_blank(text), want.empty());
    }
}

TEST(HeaderValue, RefusesWhatWouldEndTheHeaderEarly)
{
    using namespace std::string_view_literals;
    struct Case { std::string_view text; bool safe; };
    const Case cases[] = {
        {"", true},
        {"application/json", true},
        {"a\tb \xC3\xA9", true},
        {"a\rb", false},
        {"a\nX-Injected: 1", false},
        {"a\0b"sv, false},
        {"\r\n", false},
    };
    for (auto [text, safe] : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(is_header_value_safe(text), safe);
    }
}

}  // namespace
}  // namespace zelmar::text
