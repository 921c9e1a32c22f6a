#pragma once

// Strict reading of JSON text into records.
//
// A text must hold exactly one JSON value with nothing but JSON white space
// (space, tab, line feed, carriage return) around it. A record reads from an
// object, whose members are matched by exact name after their escapes are
// resolved (a known member given twice fails, unknown members are checked for
// well-formedness and skipped without being kept), or from an array of its
// fields in declared order. Nesting is limited to `max_depth`, so hostile input
// cannot exhaust the stack. Nothing here throws on bad input.
//
// A record declares a table of its fields and one `read_value` overload in its
// own namespace, where the generic readers find it:
//
//     constexpr json::Field<Stored> stored_fields[] = {
//         json::field<&Stored::key>("key", json::Presence::Required),
//         json::field<&Stored::owner>("owner", json::Presence::Required),
//     };
//     Status read_value(json::Reader& reader, Stored& stored)
//     {
//         return json::read_record(reader, stored, "struct Stored", stored_fields);
//     }
//
//     Result<Stored> stored = json::parse<Stored>(secret_text);
//
// Error texts follow one pattern: "invalid type: string \"x\", expected a
// boolean", "invalid value: integer `-1`, expected u32", "duplicate field
// `zoom`", "missing field `token`", "invalid length 6, expected struct
// Settings with 5 elements"; syntax errors end with " at line L column C".

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "base/result.h"

namespace zelmar::json {

// Deeper nesting than this fails the read.
constexpr std::size_t max_depth = 128;

// The four characters that JSON allows between its tokens.
constexpr bool is_white_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

enum class Kind { Null, Boolean, Number, String, Array, Object };

// A pull reader over one JSON text, consumed value by value. Each read_* call
// reads the next value; on a value of another kind it fails with an "invalid
// type" error naming what the caller expected.
class Reader {
public:
    // Containers nested deeper than `depth_limit` fail the read. Only
    // skip_value may go without a limit: it keeps its own stack.
    explicit Reader(std::string_view text, std::size_t depth_limit = max_depth);

    // The kind of the next value, after white space. Fails at the end of the text
    // or at a byte that starts no value.
    Result<Kind> peek();

    Status read_null();
    Result<bool> read_bool();
    Result<std::string> read_string();
    // Any JSON number, integers included.
    Result<double> read_double();
    // A number written without fraction or exponent that fits in T.
    template <std::integral T>
    Result<T> read_integer();
    // A number as nlohmann keeps it: a 64-bit integer when written as one that
    // fits, else a double.
    Result<nlohmann::json> read_number_value();

    // An object: after begin_object, next_key gives each member's name (none at
    // the closing brace) and the caller then reads or skips the member's value.
    // The name stays valid until the next call on the reader.
    Status begin_object(std::string_view expected);
    Result<std::optional<std::string_view>> next_key();

    // An array: after begin_array, next_element says whether another element
    // follows; the caller then reads or skips it.
    Status begin_array(std::string_view expected);
    Result<bool> next_element();

    // Checks the next value, however deeply nested, and drops it; the
    // depth limit holds here too.
    Status skip_value();
    // The same, giving the number of elements of an array or members of an
    // object (0 for any other value).
    Result<std::size_t> skip_counting();

    // Succeeds when nothing but white space is left.
    Status finish();

    // Where the reader stands in the text, and a jump ahead to the end of a
    // value that was skipped by other means (within the container it is in).
    std::size_t offset() const { return m_at; }
    void move_to(std::size_t at)
    {
        m_at = at;
        m_first = false;
    }

    // Whether white space stood anywhere between the tokens read so far: a
    // text without is compact as it is.
    bool met_white_space() const { return m_white_space; }

    // "invalid type: {the next value}, expected {expected}", or the syntax error
    // that the next value holds.
    Error invalid_type(std::string_view expected);

private:
    struct Number {
        std::string_view token;
        bool integral;
        bool negative;
    };

    void skip_white_space();
    // skip_value step by step, which tells the fault of a value that the
    // fast path found wrong.
    Status skip_value_slowly();
    Error syntax_error(std::string_view message, std::size_t at) const;
    Error syntax_error(std::string_view message) const;
    Status read_literal(std::string_view word);
    Result<Number> read_number();
    Status read_string_into(std::string* out);
    // The next member's name into `key` (dropped when null), up to its colon;
    // false at the closing brace.
    Result<bool> next_member(std::string* key);
    // The step both containers share: false at `close`, else past the comma
    // that must come between elements.
    Result<bool> next_in(char close, std::string_view container);
    Result<char32_t> read_hex4();
    Status enter(std::string_view expected, char open);
    // The value of a number written as an integer of at most 64 bits; none for
    // a fraction, an exponent or more digits.
    static std::optional<__int128> integer_value(const Number& number);
    // The double a number just read stands for; a number beyond a double's
    // range fails, one too small for it reads as zero.
    Result<double> double_value(const Number& number) const;
    // Why a number is no integer of the expected type.
    Error integer_fault(const Number& number, std::string_view expected);

    std::string_view m_text;
    std::size_t m_at = 0;
    std::size_t m_depth = 0;
    std::size_t m_depth_limit;
    // Whether the innermost open container has given no element yet.
    bool m_first = false;
    bool m_white_space = false;
    std::string m_key;
};

// How a field of a record may be absent.
enum class Presence {
    // Object form: "missing field `x`" without it. Array form: its position is needed.
    Required,
    // Object form: missing (or null) gives none; the member is a std::optional.
    // Array form: its position is needed, null for none.
    Optional,
    // Missing keeps the record's default: in the object form, and as a trailing
    // position of the array form.
    Defaulted,
};

template <class Record>
struct Field {
    std::string_view name;
    Presence presence;
    Status (*read)(Reader&, Record&);
};

namespace detail {
template <class T>
struct MemberOf;
template <class Record, class Value>
struct MemberOf<Value Record::*> {
    using record = Record;
};
std::string invalid_length(std::size_t length, std::string_view record, std::size_t fields);
std::unexpected<Error> duplicate_field(std::string_view name);
std::unexpected<Error> missing_field(std::string_view name);
}  // namespace detail

// The value readers for the field types that the records use. A record type
// adds its own overload in its namespace (see the top of this file).
Status read_value(Reader& reader, bool& out);
Status read_value(Reader& reader, std::string& out);
Status read_value(Reader& reader, double& out);
// Any JSON value, as it is; objects must not repeat a name either.
Status read_value(Reader& reader, nlohmann::json& out);

template <std::integral T>
    requires(!std::same_as<T, bool>)
Status read_value(Reader& reader, T& out)
{
    out = TRY(reader.template read_integer<T>());
    return ok();
}

// Null gives none.
template <class T>
Status read_value(Reader& reader, std::optional<T>& out)
{
    if (TRY(reader.peek()) == Kind::Null) {
        TRY_STATUS(reader.read_null());
        out.reset();
        return ok();
    }
    T value{};
    TRY_STATUS(read_value(reader, value));
    out = std::move(value);
    return ok();
}

template <class T>
Status read_value(Reader& reader, std::vector<T>& out)
{
    TRY_STATUS(reader.begin_array("a sequence"));
    out.clear();
    while (TRY(reader.next_element())) {
        T element{};
        TRY_STATUS(read_value(reader, element));
        out.push_back(std::move(element));
    }
    return ok();
}

// A field entry for the member `Member` (such as &Settings::zoom) under `name`.
template <auto Member>
constexpr auto field(std::string_view name, Presence presence)
{
    using Record = typename detail::MemberOf<decltype(Member)>::record;
    return Field<Record>{name, presence, [](Reader& reader, Record& record) -> Status {
                             return read_value(reader, record.*Member);
                         }};
}

// Reads a record from an object or from an array of its fields. `name` is the
// record's description in error texts, such as "struct Settings". Fields of
// `record` that are not read keep the values they had.
template <class Record>
Status read_record(Reader& reader, Record& record, std::string_view name,
                   std::span<const Field<std::type_identity_t<Record>>> fields)
{
    const Kind kind = TRY(reader.peek());
    if (kind == Kind::Object) {
        TRY_STATUS(reader.begin_object(name));
        std::vector<bool> seen(fields.size());
        while (auto key = TRY(reader.next_key())) {
            std::size_t i = 0;
            while (i < fields.size() && fields[i].name != *key)
                ++i;
            if (i == fields.size()) {
                TRY_STATUS(reader.skip_value());
                continue;
            }
            if (seen[i])
                return detail::duplicate_field(fields[i].name);
            seen[i] = true;
            TRY_STATUS(fields[i].read(reader, record));
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!seen[i] && fields[i].presence == Presence::Required)
                return detail::missing_field(fields[i].name);
        }
        return ok();
    }
    if (kind == Kind::Array) {
        TRY_STATUS(reader.begin_array(name));
        std::size_t count = 0;
        bool ended = false;
        for (; count < fields.size(); ++count) {
            if (!TRY(reader.next_element())) {
                ended = true;
                break;
            }
            TRY_STATUS(fields[count].read(reader, record));
        }
        if (ended) {
            for (std::size_t i = count; i < fields.size(); ++i) {
                if (fields[i].presence != Presence::Defaulted)
                    return fail(detail::invalid_length(count, name, fields.size()));
            }
            return ok();
        }
        while (TRY(reader.next_element())) {
            TRY_STATUS(reader.skip_value());
            ++count;
        }
        if (count > fields.size())
            return fail(detail::invalid_length(count, name, fields.size()));
        return ok();
    }
    return std::unexpected(reader.invalid_type(name));
}

// Reads a whole text as one T.
template <class T>
Result<T> parse(std::string_view text)
{
    Reader reader(text);
    T value{};
    TRY_STATUS(read_value(reader, value));
    TRY_STATUS(reader.finish());
    return value;
}

// Any JSON value from a whole text (objects must not repeat a name).
Result<nlohmann::json> parse_value(std::string_view text);

// Checks that a whole text is one JSON value by the reader's rules, at any
// depth, building nothing: for a text that is handed on as it is.
Status check_value(std::string_view text);

// Appends a checked JSON text without the white space between its tokens
// (a compact text is appended as it is).
void append_compact(std::string& out, std::string_view checked_text);

// The name of an integer type in error texts ("u32", "i64").
template <std::integral T>
constexpr std::string_view integer_name()
{
    constexpr bool is_signed = std::is_signed_v<T>;
    switch (sizeof(T)) {
    case 1: return is_signed ? "i8" : "u8";
    case 2: return is_signed ? "i16" : "u16";
    case 4: return is_signed ? "i32" : "u32";
    default: return is_signed ? "i64" : "u64";
    }
}

template <std::integral T>
Result<T> Reader::read_integer()
{
    constexpr std::string_view expected = integer_name<T>();
    if (TRY(peek()) != Kind::Number)
        return std::unexpected(invalid_type(expected));
    const Number number = TRY(read_number());
    const auto value = integer_value(number);
    if (value && *value >= static_cast<__int128>(std::numeric_limits<T>::min()) &&
        *value <= static_cast<__int128>(std::numeric_limits<T>::max()))
        return static_cast<T>(*value);
    return std::unexpected(integer_fault(number, expected));
}

// Reads a T from a value that was parsed already (a page command's argument),
// by the same rules and with the same error texts.
template <class T>
Result<T> from_value(const nlohmann::json& value)
{
    return parse<T>(write(value));
}

}  // namespace zelmar::json
