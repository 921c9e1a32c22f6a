/*
 * Tests that parse_form_urlencoded splits text on '&' into ordered name/value pairs and keeps
 * repeated names, and that serialize_form_urlencoded writes pairs that parse back to the same
 * list.
 */
#include "base/form_urlencoded.h"

#include <gtest/gtest.h>

namespace zelmar {
namespace {

TEST(FormUrlencoded, ParsesPairsInOrder)
{
    struct Case {
        std::string_view input;
        FormPairs want;
    };
    // Each case pins one parsing rule: '+' becomes a space, empty segments between '&' are
    // dropped, only the first '=' splits, ';' is no separator, malformed percent escapes stay
    // literal, and decoded bytes that are not UTF-8 are replaced.
    const Case cases[] = {
        {"code=abc&provider=xyz", {{"code", "abc"}, {"provider", "xyz"}}},
        {"code=1&code=2", {{"code", "1"}, {"code", "2"}}},
        {"provider=a+b", {{"provider", "a b"}}},
        {"a+b=c+d", {{"a b", "c d"}}},
        {"&&a&", {{"a", ""}}},
        {"=x", {{"", "x"}}},
        {"a==b", {{"a", "=b"}}},
        {"a;b=c", {{"a;b", "c"}}},
        {"%zz=%41%4", {{"%zz", "A%4"}}},
        {"x=%2B%26%3D", {{"x", "+&="}}},
        {"%FF=%C3%A9", {{"\xEF\xBF\xBD", "\xC3\xA9"}}},
        {"a=\xED\xA0\x80", {{"a", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
        {"", {}},
        {"&", {}},
    };
    for (const auto& [input, want] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(parse_form_urlencoded(input), want);
    }
}

TEST(FormUrlencoded, SerialisesAndReadsBack)
{
    const FormPairs pairs = {{"a b", "c&d=\xC3\xA9~*!'()"}, {"", ""}, {"x+y", "%"}};
    std::string text = serialize_form_urlencoded(pairs);
    EXPECT_EQ(text, "a+b=c%26d%3D%C3%A9%7E*%21%27%28%29&=&x%2By=%25");
    // The empty pair is written but, being "=", reads back as a pair too.
    EXPECT_EQ(parse_form_urlencoded(text), pairs);
    EXPECT_EQ(serialize_form_urlencoded({}), "");
}

}  // namespace
}  // namespace zelmar
