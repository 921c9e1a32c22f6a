/*
 * Tests the JSON writer. quoted escapes only what JSON requires and repairs bytes that are not
 * UTF-8, and plain_run_length finds where a string stops being copyable byte for byte.
 * format_double prints the shortest round-tripping form, and write emits compact text for nlohmann
 * values without recursion.
 */
#include "base/json_writer.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/json_record.h"

namespace zelmar::json {
namespace {

TEST(JsonWriter, QuotesOnlyWhatJsonRequires)
{
    struct Case { std::string_view text, want; };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"say \"hi\" \\ /", R"("say \"hi\" \\ /")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string_view("\0\x01\x1F\x7F", 4), "\"\\u0000\\u0001\\u001f\x7F\""},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 </script>", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 </script>\""},
        // Bytes that are not UTF-8 become U+FFFD instead of failing the write.
        {"a\xFF" "b\xE2\x82", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
    };
    for (auto [text, want] : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(quoted(text), want);
    }
}

TEST(JsonWriter, PlainRunsEndAtTheFirstByteThatIsNotItself)
{
    // Every byte that ends a run, at every place within and across the
    // eight-byte words the scan reads at once.
    const unsigned char enders[] = {'"', '\\', 0x00, 0x1F, 0x80, 0xC3, 0xFF};
    // A run ends at the first quote, backslash, control byte or any byte from 0x80 up, so the
    // returned length is the ender's offset; offsets 0 to 23 cover three eight-byte words.
    for (const unsigned char ender : enders) {
        for (std::size_t at = 0; at < 24; ++at) {
            std::string text(30, 'a');
            text[at] = static_cast<char>(ender);
            SCOPED_TRACE(testing::Message() << "byte " << int(ender) << " at " << at);
            EXPECT_EQ(plain_run_length(text), at);
        }
    }
    // The bytes next to the enders stand for themselves.
    EXPECT_EQ(plain_run_length(" !#[]~\x7F /0123456789:;<=>?@ABCDEF"), 32u);
    EXPECT_EQ(plain_run_length(""), 0u);
}

TEST(JsonWriter, DoublesAreShortestAndKeepAFraction)
{
    struct Case { double value; std::string_view want; };
    // Whole numbers keep ".0". Exponent notation starts at 1e16, and 1e-4 still prints plainly
    // while 1.5e-7 does not. Infinity and NaN print as null because JSON has no form for them.
    const Case cases[] = {
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {1.0 + 0.1 + 0.1, "1.2000000000000002"},
        {2.5, "2.5"},
        {1e15, "1000000000000000.0"},
        {1e16, "1.0e16"},
        {1.5e300, "1.5e300"},
        {1e-4, "0.0001"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5.0e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (auto [value, want] : cases) {
        SCOPED_TRACE(want);
        const std::string text = format_double(value);
        EXPECT_EQ(text, want);
        // Every finite output must parse back to the same double with the same sign, which also
        // checks -0.0.
        if (std::isfinite(value)) {
            double back = 0;
            std::from_chars(text.data(), text.data() + text.size(), back);
            EXPECT_EQ(back, value);
            EXPECT_EQ(std::signbit(back), std::signbit(value));
        }
    }
}

TEST(JsonWriter, CompactWithMembersInByteOrderOrAsAdded)
{
    const nlohmann::json sorted = {
        {"zeta", 1}, {"Alpha", true}, {"\xC3\xA9t\xC3\xA9", nullptr}, {"alpha", {1.0, "x", -3}}, {"a", nlohmann::json::object()},
    };
    // A nlohmann::json object keeps members in byte order of their names, so capitals sort first
    // and multi-byte names last, while ordered_json keeps insertion order.
    EXPECT_EQ(write(sorted), "{\"Alpha\":true,\"a\":{},\"alpha\":[1.0,\"x\",-3],\"zeta\":1,\"\xC3\xA9t\xC3\xA9\":null}");

    nlohmann::ordered_json record;
    record["token"] = "t\"1";
    record["practitionerId"] = "p";
    record["language"] = "nl";
    EXPECT_EQ(write(record), R"({"token":"t\"1","practitionerId":"p","language":"nl"})");

    // nlohmann's own dump would throw on this string.
    EXPECT_EQ(write(nlohmann::json{{"k", "\xFF"}}), "{\"k\":\"\xEF\xBF\xBD\"}");
    EXPECT_EQ(write(nlohmann::json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
    EXPECT_EQ(write(nlohmann::json::array()), "[]");
}

TEST(JsonWriter, DeepValuesAreWrittenWithoutRecursion)
{
    nlohmann::json value = 1;
    for (int i = 0; i < 100000; ++i)
        value = nlohmann::json::array({std::move(value)});
    const std::string text = write(value);
    // 100000 brackets on each side plus the single digit make 200001 characters.
    EXPECT_EQ(text.size(), 200001u);
    EXPECT_EQ(text.substr(99998, 5), "[[1]]");
}

}  // namespace
}  // namespace zelmar::json
