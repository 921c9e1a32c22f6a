/*
 * Tests json::parse and the record reader. Each test struct gets a constexpr table of json::Field
 * entries and a read_value overload that passes the table to json::read_record, which reads either
 * an object keyed by name or an array by position. The outcome helper turns each result into one
 * comparable string, either the shown record or "error: " plus the message, so each case fixes the
 * exact wording and the line and column. Further tests cover string decoding, depth limits,
 * check_value, Reader::skip_counting, and untyped nlohmann values through parse_value and
 * from_value.
 */
#include "base/json_record.h"

#include <gtest/gtest.h>

namespace zelmar::json_test {
namespace {

// Records shaped like the program's own: one with defaults for every field, as
// a settings file has, and service-style records with required and optional
// fields, nesting and a list of records.
struct Prefs {
    bool open = true;
    std::vector<std::string> ids;
    double zoom = 1.0;
};

// Every field is Defaulted, so an empty object or array leaves the member initialisers in place;
// the order of entries is the position order the array form uses, as the case [true, ["p"], 0.5]
// shows.
constexpr json::Field<Prefs> prefs_fields[] = {
    json::field<&Prefs::open>("open", json::Presence::Defaulted),
    json::field<&Prefs::ids>("ids", json::Presence::Defaulted),
    json::field<&Prefs::zoom>("zoom", json::Presence::Defaulted),
};

// The type name passed here is the one error texts quote, as in "expected struct Prefs with 3
// elements".
Status read_value(json::Reader& reader, Prefs& prefs)
{
    return json::read_record(reader, prefs, "struct Prefs", prefs_fields);
}

struct Item {
    std::string id;
    std::optional<std::string> name;
};

// In the object form a Required member must appear, while an Optional one may be left out or given
// as null, and both leave name empty; the array form still needs both positions.
constexpr json::Field<Item> item_fields[] = {
    json::field<&Item::id>("id", json::Presence::Required),
    json::field<&Item::name>("name", json::Presence::Optional),
};

Status read_value(json::Reader& reader, Item& item)
{
    return json::read_record(reader, item, "struct Item", item_fields);
}

struct Batch {
    std::vector<Item> items;
    std::uint32_t unread = 0;
};

// Both fields are Required, so an object without "unread" fails with a missing-field error and the
// array form needs exactly two elements.
constexpr json::Field<Batch> batch_fields[] = {
    json::field<&Batch::items>("items", json::Presence::Required),
    json::field<&Batch::unread>("unread", json::Presence::Required),
};

Status read_value(json::Reader& reader, Batch& batch)
{
    return json::read_record(reader, batch, "struct Batch", batch_fields);
}

std::string show(const Prefs& p)
{
    // zoom goes through format_double, so a whole number keeps its fraction: 2 prints as "2.0",
    // which the expected strings rely on.
    return fmt::format("{} [{}] {}", p.open, fmt::join(p.ids, ","), json::format_double(p.zoom));
}

std::string show(const Batch& b)
{
    // Prints each item as id:name, with "-" for an absent name, then the unread count, giving for
    // example "a:A b:- unread 3".
    std::string out;
    for (const auto& item : b.items)
        out += fmt::format("{}:{} ", item.id, item.name.value_or("-"));
    return out + fmt::format("unread {}", b.unread);
}

// Parses text as T and returns the shown record or "error: " plus the message, so success and
// failure compare the same way.
template <class T>
std::string outcome(std::string_view text)
{
    auto got = json::parse<T>(text);
    return got ? show(*got) : "error: " + got.error().text;
}

TEST(JsonRecord, RecordWithDefaults)
{
    struct Case { std::string_view text, want; };
    // Error columns count from 1 and point at the offending character, so "{} {}" reports column
    // 4. A number too small for a double becomes 0.0, while one too large is an error.
    const Case cases[] = {
        {"{}", "true [] 1.0"},
        {R"({"zoom": 2})", "true [] 2.0"},
        {R"({"zoom":1.25,"open":false,"ids":["a","b","a"]})", "false [a,b,a] 1.25"},
        {" \t\r\n{\"open\":false} \n\t\r ", "false [] 1.0"},
        // Names compare after escapes are resolved, and exactly.
        {R"({"z\u006fom": 3})", "true [] 3.0"},
        {R"({"Zoom": 3, "zoom ": 4})", "true [] 1.0"},
        // Unknown members are skipped whatever they hold, as often as they come.
        {R"({"x":{"a":[1,{"b":null}]},"zoom":1.5,"x":[true,"s",-0.5e3]})", "true [] 1.5"},
        // The array form, by position; missing trailing positions keep defaults.
        {"[false]", "false [] 1.0"},
        {R"([true, ["p"], 0.5])", "true [p] 0.5"},
        {"[]", "true [] 1.0"},
        {R"([true, [], 1, null])", "error: invalid length 4, expected struct Prefs with 3 elements"},
        {R"({"zoom": 1, "zoom": 1})", "error: duplicate field `zoom`"},
        {R"({"zoom": "1"})", "error: invalid type: string \"1\", expected f64"},
        {R"({"zoom": null})", "error: invalid type: null, expected f64"},
        {R"({"open": 1})", "error: invalid type: integer `1`, expected a boolean"},
        {R"({"open": "yes"})", "error: invalid type: string \"yes\", expected a boolean"},
        {R"({"ids": ["a", 2]})", "error: invalid type: integer `2`, expected a string"},
        {R"({"ids": "a"})", "error: invalid type: string \"a\", expected a sequence"},
        {R"({"ids": {}})", "error: invalid type: map, expected a sequence"},
        {"\"prefs\"", "error: invalid type: string \"prefs\", expected struct Prefs"},
        {"1.5", "error: invalid type: floating point `1.5`, expected struct Prefs"},
        {"true", "error: invalid type: boolean `true`, expected struct Prefs"},
        {"null", "error: invalid type: null, expected struct Prefs"},
        // Only one value, with JSON white space around it and nothing else.
        {"\xEF\xBB\xBF{}", "error: expected value at line 1 column 1"},
        {"{} {}", "error: trailing characters at line 1 column 4"},
        {"{}\n x", "error: trailing characters at line 2 column 2"},
        {"{}\f", "error: trailing characters at line 1 column 3"},
        {"{}\xC2\xA0", "error: trailing characters at line 1 column 3"},
        {"", "error: EOF while parsing a value at line 1 column 1"},
        // A bad unknown member still fails the whole record.
        {R"({"x": [1,], "zoom": 2})", "error: trailing comma at line 1 column 10"},
        {R"({"x": tru})", "error: expected ident at line 1 column 7"},
        {R"({"zoom": 2,})", "error: trailing comma at line 1 column 12"},
        {R"({"zoom" 2})", "error: expected `:` at line 1 column 9"},
        {R"({zoom: 2})", "error: key must be a string at line 1 column 2"},
        {R"({"zoom": 2 "open": true})", "error: expected `,` or `}` at line 1 column 12"},
        {R"({"zoom": 2)", "error: EOF while parsing an object at line 1 column 11"},
        {R"({"zoom": 01})", "error: invalid number at line 1 column 11"},
        {R"({"zoom": 1.})", "error: invalid number at line 1 column 12"},
        {R"({"zoom": -})", "error: invalid number at line 1 column 11"},
        {R"({"zoom": 1e999})", "error: number out of range at line 1 column 10"},
        {R"({"zoom": 1e-999})", "true [] 0.0"},
    };
    for (auto [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(outcome<Prefs>(text), want);
    }
}

TEST(JsonRecord, ServiceStyleRecords)
{
    struct Case { std::string_view text, want; };
    // An integer member accepts only integer literals: any fraction or exponent, even in 2.0 or
    // 1e2, is read as floating point and refused as a wrong type, while an integer that does not
    // fit u32, however long, is refused as a wrong value.
    const Case cases[] = {
        {R"({"items":[{"id":"a","name":"A","extra":{"x":1}},{"id":"b"},{"id":"c","name":null}],"unread":3})",
         "a:A b:- c:- unread 3"},
        {R"({"unread":0,"items":[]})", "unread 0"},
        {R"({"items":[],"unread":4294967295})", "unread 4294967295"},
        {R"([[["a","A"],["b",null]],7])", "a:A b:- unread 7"},
        // Optional fields may be left out of the object form only.
        {R"({"items":[["b"]],"unread":1})", "error: invalid length 1, expected struct Item with 2 elements"},
        {R"({"items":[{"name":"x"}],"unread":1})", "error: missing field `id`"},
        {R"({"items":[]})", "error: missing field `unread`"},
        {R"({"items":[{"id":"a","name":"x","name":null}],"unread":1})", "error: duplicate field `name`"},
        {R"({"items":[{"id":1}],"unread":1})", "error: invalid type: integer `1`, expected a string"},
        {R"({"items":[],"unread":-1})", "error: invalid value: integer `-1`, expected u32"},
        {R"({"items":[],"unread":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
        {R"({"items":[],"unread":2.0})", "error: invalid type: floating point `2.0`, expected u32"},
        {R"({"items":[],"unread":1e2})", "error: invalid type: floating point `100.0`, expected u32"},
        // Beyond a double: out of range, not a type mismatch.
        {R"({"items":[],"unread":1e400})", "error: number out of range at line 1 column 22"},
        {R"({"items":[],"unread":-1e400})", "error: number out of range at line 1 column 22"},
        {R"({"items":[],"unread":1e-400})", "error: invalid type: floating point `0.0`, expected u32"},
        {R"({"items":[],"unread":123456789012345678901234567890})",
         "error: invalid value: integer `123456789012345678901234567890`, expected u32"},
        {R"([[], 1, 2])", "error: invalid length 3, expected struct Batch with 2 elements"},
        {R"([[]])", "error: invalid length 1, expected struct Batch with 2 elements"},
    };
    for (auto [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(outcome<Batch>(text), want);
    }
}

TEST(JsonRecord, StringsAreCheckedAndDecoded)
{
    struct Case { std::string_view text, want; };
    const Case cases[] = {
        {R"(["\"\\\/\b\f\n\r\t"])", "\"\\/\b\f\n\r\t"},
        {R"(["\u00e9\u20AC\ud83d\ude00"])", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"[\"caf\xC3\xA9\"]", "caf\xC3\xA9"},
        {R"(["a\u0000b"])", std::string_view("a\0b", 3)},
        {R"(["\ud83d"])", "error: lone leading surrogate in hex escape at line 1 column 9"},
        {R"(["\ud83dx"])", "error: lone leading surrogate in hex escape at line 1 column 9"},
        {R"(["\ude00"])", "error: lone trailing surrogate in hex escape at line 1 column 9"},
        {R"(["\u12"])", "error: invalid escape at line 1 column 7"},
        {R"(["\x"])", "error: invalid escape at line 1 column 4"},
        {"[\"a\tb\"]", "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        {"[\"caf\xE9\"]", "error: invalid unicode code point at line 1 column 6"},
        {"[\"\xED\xA0\x80\"]", "error: invalid unicode code point at line 1 column 3"},
        {R"(["open)", "error: EOF while parsing a string at line 1 column 7"},
    };
    for (auto [text, want] : cases) {
        SCOPED_TRACE(text);
        auto got = json::parse<std::vector<std::string>>(text);
        EXPECT_EQ(got ? got->at(0) : "error: " + got.error().text, want);
    }
    // Unknown members are checked just as strictly.
    EXPECT_EQ(outcome<Prefs>("{\"x\":\"\xFF\"}"), "error: invalid unicode code point at line 1 column 7");
}

TEST(JsonRecord, DeepNestingFailsWithoutExhaustingTheStack)
{
    // One hundred thousand nested arrays, far beyond json::max_depth; parsing must return an error
    // instead of recursing that deep, even inside an unknown member.
    const std::string deep_array = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_EQ(outcome<Prefs>("{\"x\":" + deep_array + "}"),
              "error: recursion limit exceeded at line 1 column 133");
    // parse_value applies the same limit to untyped parsing, for nested arrays and for unclosed
    // objects.
    EXPECT_FALSE(json::parse_value(deep_array));
    EXPECT_FALSE(json::parse_value(std::string(100000, '{')));

    // Up to the limit is fine.
    const std::string at_limit =
        std::string(json::max_depth, '[') + std::string(json::max_depth, ']');
    // Exactly json::max_depth levels are accepted, so the limit is inclusive.
    EXPECT_TRUE(json::parse_value(at_limit));
}

TEST(JsonRecord, CheckingAWholeTextHasNoDepthLimit)
{
    const std::string deep = std::string(200000, '[') + "{\"a\":[1,{}]}" + std::string(200000, ']');
    // check_value validates the whole text without the depth limit, so 200000 levels pass.
    EXPECT_TRUE(json::check_value(deep));
    EXPECT_TRUE(json::check_value(" {\"a\":[{\"b\":null},\"c\"],\"d\":-1.5e3}\n"));

    struct Case { std::string_view text, want; };
    const Case cases[] = {
        {std::string_view("0\0garbage", 9), "trailing characters at line 1 column 2"},
        {std::string_view("[0\0", 3), "expected `,` or `]` at line 1 column 3"},
        {"[[[]]", "EOF while parsing a list at line 1 column 6"},
        {"[{\"a\":1,\"a\" 2}]", "expected `:` at line 1 column 13"},
        {"{\"a\":[1,]}", "trailing comma at line 1 column 9"},
        {"[1] [2]", "trailing characters at line 1 column 5"},
        {"", "EOF while parsing a value at line 1 column 1"},
    };
    for (auto [text, want] : cases) {
        // PrintToString escapes bytes such as NUL, so the trace shows the whole text.
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        auto checked = json::check_value(text);
        EXPECT_EQ(checked ? "fine" : checked.error().text, want);
    }
    // With one closing bracket short, the deep text is still checked to its end and found
    // incomplete.
    EXPECT_FALSE(json::check_value(std::string(200000, '[') + std::string(199999, ']')));
}

TEST(JsonRecord, SkippingCountsTheElementsAndTellsWhiteSpace)
{
    struct Case {
        std::string_view text;
        std::size_t elements;
        bool white_space;
    };
    // skip_counting passes over one value and returns how many elements or members its outermost
    // array or object holds. Nested values are not counted, and the result is 0 for a scalar or
    // for a string that only looks like an array. met_white_space tells whether white space was
    // passed.
    const Case cases[] = {
        {"[]", 0, false},
        {"[1,[2,3],{\"a\":[4]},\"x,y\",null]", 5, false},
        {"{\"a\":1,\"b\":{\"c\":2,\"d\":3}}", 2, false},
        {" [ 1 , 2 ]", 2, true},
        {"\"[1,2]\"", 0, false},
        {"-0.5e+3", 0, false},
        {"[\"\\u00e9\\ud83d\\ude00\\\"\", \"é😀\"]", 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        json::Reader reader(c.text);
        EXPECT_EQ(reader.skip_counting().value(), c.elements);
        EXPECT_EQ(reader.met_white_space(), c.white_space);
        EXPECT_TRUE(reader.finish());
    }

    // What the fast path refuses, the step-by-step one explains.
    struct Fault {
        std::string_view text, error;
    };
    // These messages and columns match those the record parser gives for the same faults in the
    // tests above, for example a raw tab at column 4.
    const Fault faults[] = {
        {"[01]", "invalid number at line 1 column 3"},
        {"[1.]", "invalid number at line 1 column 4"},
        {"[\"\\ud800x\"]", "lone leading surrogate in hex escape at line 1 column 9"},
        {"[\"\\udc00\"]", "lone trailing surrogate in hex escape at line 1 column 9"},
        {"[\"\\q\"]", "invalid escape at line 1 column 4"},
        {"[\"a\tb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        {"[\"\xc3\"]", "invalid unicode code point at line 1 column 3"},
        {"[tru]", "expected ident at line 1 column 2"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(std::string(f.text));
        json::Reader reader(f.text);
        auto skipped = reader.skip_counting();
        EXPECT_EQ(skipped ? "fine" : skipped.error().text, f.error);
    }
}

TEST(JsonRecord, AnyValue)
{
    // 18446744073709551615 is the largest 64-bit unsigned value, so it must be stored as unsigned,
    // not as a signed integer or a double.
    auto value = json::parse_value(R"({"b":[1,-2,18446744073709551615,2.5,true,null],"a":"x"})");
    ASSERT_TRUE(value) << value.error().text;
    EXPECT_TRUE((*value)["b"][0].is_number_integer());
    EXPECT_TRUE((*value)["b"][2].is_number_unsigned());
    EXPECT_TRUE((*value)["b"][3].is_number_float());
    // The members come out in sorted key order, although the input had "b" before "a", and the
    // integers, the unsigned value and the fraction are kept exactly.
    EXPECT_EQ(json::write(*value), R"({"a":"x","b":[1,-2,18446744073709551615,2.5,true,null]})");

    // parse_value refuses repeated keys and trailing values with the same messages as the record
    // parser.
    EXPECT_EQ(json::parse_value(R"({"a":1,"a":2})").error().text, "duplicate field `a`");
    EXPECT_EQ(json::parse_value("[1] [2]").error().text, "trailing characters at line 1 column 5");
}

TEST(JsonRecord, FromAParsedValue)
{
    // from_value reads a record from an already parsed value under the same field rules, so the
    // unknown member "other" is skipped and missing fields keep their defaults.
    auto prefs = json::from_value<Prefs>(nlohmann::json{{"zoom", 2}, {"other", {1, 2}}});
    ASSERT_TRUE(prefs) << prefs.error().text;
    EXPECT_EQ(show(*prefs), "true [] 2.0");

    // The u32 checks give the same type and range messages as reading from text.
    EXPECT_EQ(json::from_value<std::uint32_t>(nlohmann::json(-1)).error().text,
              "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(json::from_value<std::uint32_t>(nlohmann::json(1.5)).error().text,
              "invalid type: floating point `1.5`, expected u32");
    EXPECT_EQ(json::from_value<std::uint32_t>(nlohmann::json("3")).error().text,
              "invalid type: string \"3\", expected u32");
    // 4294967295 is the largest value a u32 holds, so it is accepted.
    EXPECT_EQ(json::from_value<std::uint32_t>(nlohmann::json(4294967295u)).value(), 4294967295u);
}

}  // namespace
}  // namespace zelmar::json_test
