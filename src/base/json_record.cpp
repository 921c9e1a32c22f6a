/*
 * Implements the strict pull reader and the readers built on it. Reader keeps a byte position, an
 * open-container depth and a flag for whether the innermost container has had an element yet.
 * Every read_* call peeks at the next kind, then consumes one token or steps into a container.
 * Skipping first runs FastSkip, a single loop that only finds where a value ends; when that fails,
 * skip_value_slowly rereads the same value step by step to report what went wrong and where.
 * read_any, check_value and append_compact sit on top of these steps.
 */
#include "base/json_record.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "base/json_writer.h"
#include "base/text.h"

namespace zelmar::json {
namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The fast path of Reader::skip_value: the same grammar and the same rules
// for strings (UTF-8 only, escapes, no control characters), in one loop
// without a Result per token, for values of megabytes. It tells only whether
// the value is well-formed and where it ends; on a fault the reader goes over
// the value again to say what and where.
class FastSkip {
public:
    // The limit is the number of containers that may still open below the value being skipped.
    // Reader passes whatever remains of its own limit.
    FastSkip(std::string_view text, std::size_t depth_limit)
        : m_begin(text.data()), m_end(text.data() + text.size()), m_limit(depth_limit)
    {
    }

    // The end of the value that starts at `at` (white space before it
    // allowed), or none.
    std::optional<std::size_t> skip(std::size_t at)
    {
        // The element count is reset for each skip, but m_white_space is not.
        m_p = m_begin + at;
        m_elements = 0;
        // '}' or ']' for each open container (a string: a record's few levels
        // need no allocation).
        std::string open;
        for (;;) {
            // A value.
            white_space();
            if (m_p == m_end)
                return std::nullopt;
            // A value counts only while exactly one container is open, so it is a direct element
            // of the outermost one. In "[1,[2,3]]" the 1 and the inner array count but 2 and 3 do
            // not, giving 2.
            m_elements += open.size() == 1;
            const char c = *m_p;
            if (c == '{' || c == '[') {
                // The depth check comes before the test for an empty container, so "[]" at the
                // limit fails just as a non-empty one does, matching Reader::enter.
                if (open.size() >= m_limit)
                    return std::nullopt;
                ++m_p;
                white_space();
                const char close = c == '{' ? '}' : ']';
                // An empty container ends at once and falls through to the closing loop below.
                // Otherwise its closing character is pushed, and an object needs its first member
                // name before the next value.
                if (m_p == m_end || *m_p != close) {
                    open.push_back(close);
                    if (close == '}' && !member_name())
                        return std::nullopt;
                    continue;
                }
                ++m_p;
            } else if (!scalar_value(c)) {
                return std::nullopt;
            }
            // Past every container that ends here, to the next value.
            for (;;) {
                // With nothing left open the value is complete, and the returned offset is just
                // past its last byte.
                if (open.empty())
                    return static_cast<std::size_t>(m_p - m_begin);
                white_space();
                if (m_p == m_end)
                    return std::nullopt;
                const char next = *m_p++;
                // Several containers can end in a row, as in "[[1]]", so each matching close pops
                // one level and the loop looks again.
                if (next == open.back()) {
                    open.pop_back();
                    continue;
                }
                if (next != ',')
                    return std::nullopt;
                // After a comma inside an object, a member name and colon must come next; inside
                // an array the next value follows directly.
                if (open.back() == '}') {
                    white_space();
                    if (!member_name())
                        return std::nullopt;
                }
                break;
            }
        }
    }

    // Whether white space stood between tokens.
    bool met_white_space() const { return m_white_space; }
    // The elements (or members) of the outermost array (or object) skipped.
    std::size_t elements() const { return m_elements; }

private:
    void white_space()
    {
        // The flag is set only when at least one white-space byte is actually passed over.
        if (m_p == m_end || !is_white_space(*m_p))
            return;
        m_white_space = true;
        while (m_p != m_end && is_white_space(*m_p))
            ++m_p;
    }

    // A member's name and its colon.
    bool member_name()
    {
        if (m_p == m_end || *m_p != '"' || !string())
            return false;
        white_space();
        if (m_p == m_end || *m_p != ':')
            return false;
        ++m_p;
        return true;
    }

    bool scalar_value(char c)
    {
        switch (c) {
        case '"': return string();
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        default: return number();
        }
    }

    bool literal(std::string_view word)
    {
        // The remaining length is checked before comparing, so a literal cut off at the end of the
        // text, such as "tru", reads nothing past m_end.
        if (static_cast<std::size_t>(m_end - m_p) < word.size() || std::string_view(m_p, word.size()) != word)
            return false;
        m_p += word.size();
        return true;
    }

    bool digits()
    {
        const char* from = m_p;
        while (m_p != m_end && is_digit(*m_p))
            ++m_p;
        return m_p != from;
    }

    bool number()
    {
        if (m_p != m_end && *m_p == '-')
            ++m_p;
        // A leading zero may not be followed by more digits: "01" fails, while "0.5" and "0e1"
        // pass.
        if (m_p != m_end && *m_p == '0') {
            ++m_p;
            if (m_p != m_end && is_digit(*m_p))
                return false;
        } else if (!digits()) {
            return false;
        }
        if (m_p != m_end && *m_p == '.') {
            ++m_p;
            if (!digits())
                return false;
        }
        if (m_p != m_end && (*m_p == 'e' || *m_p == 'E')) {
            ++m_p;
            if (m_p != m_end && (*m_p == '+' || *m_p == '-'))
                ++m_p;
            if (!digits())
                return false;
        }
        return true;
    }

    std::optional<char32_t> hex4()
    {
        // Fewer than four bytes left fails without reading past m_end.
        if (m_end - m_p < 4)
            return std::nullopt;
        char32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = text::hex_digit_value(*m_p++);
            if (digit < 0)
                return std::nullopt;
            value = (value << 4) | static_cast<char32_t>(digit);
        }
        return value;
    }

    // At the opening quotation mark; past the closing one.
    bool string()
    {
        ++m_p;
        for (;;) {
            // After the run that plain_run_length reports, a quotation mark ends the string and a
            // byte of 0x80 or more must start a valid UTF-8 sequence. A backslash starts an
            // escape, and any other byte fails.
            m_p += plain_run_length({m_p, static_cast<std::size_t>(m_end - m_p)});
            if (m_p == m_end)
                return false;
            const auto byte = static_cast<unsigned char>(*m_p);
            if (byte == '"') {
                ++m_p;
                return true;
            }
            if (byte >= 0x80) {
                const std::string_view rest(m_p, static_cast<std::size_t>(m_end - m_p));
                const auto step = text::next_code_point(rest, 0);
                if (!step.valid)
                    return false;
                m_p += step.length;
                continue;
            }
            // The ++m_p steps over the backslash, so a backslash as the last byte of the text
            // fails.
            if (byte != '\\' || ++m_p == m_end)
                return false;
            switch (*m_p++) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't': break;
            case 'u': {
                const auto unit = hex4();
                if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF))
                    return false;
                if (*unit >= 0xD800 && *unit <= 0xDBFF) {
                    if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u')
                        return false;
                    m_p += 2;
                    const auto low = hex4();
                    if (!low || *low < 0xDC00 || *low > 0xDFFF)
                        return false;
                }
                break;
            }
            default: return false;
            }
        }
    }

    const char* m_begin;
    const char* m_end;
    std::size_t m_limit;
    // The scan position, set at the start of each skip.
    const char* m_p = nullptr;
    // Collected over the whole skip and read through met_white_space.
    bool m_white_space = false;
    std::size_t m_elements = 0;
};

}  // namespace

namespace detail {

// The plural follows the field count: 1 gives "1 element" and 5 gives "5 elements".
std::string invalid_length(std::size_t length, std::string_view record, std::size_t fields)
{
    return fmt::format("invalid length {}, expected {} with {} element{}", length, record, fields,
                       fields == 1 ? "" : "s");
}

std::unexpected<Error> duplicate_field(std::string_view name)
{
    return fail(fmt::format("duplicate field `{}`", name));
}

std::unexpected<Error> missing_field(std::string_view name)
{
    return fail(fmt::format("missing field `{}`", name));
}

}  // namespace detail

Reader::Reader(std::string_view text, std::size_t depth_limit) : m_text(text), m_depth_limit(depth_limit) {}

// m_white_space only ever turns on, so it reports white space met anywhere in what has been read
// so far.
void Reader::skip_white_space()
{
    const std::size_t from = m_at;
    while (m_at < m_text.size() && is_white_space(m_text[m_at]))
        ++m_at;
    m_white_space |= m_at != from;
}

Error Reader::syntax_error(std::string_view message, std::size_t at) const
{
    at = std::min(at, m_text.size());
    const std::string_view before = m_text.substr(0, at);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t line_start = before.rfind('\n');
    const std::size_t column = line_start == std::string_view::npos ? at + 1 : at - line_start;
    return Error{fmt::format("{} at line {} column {}", message, line, column)};
}

Error Reader::syntax_error(std::string_view message) const
{
    return syntax_error(message, m_at);
}

Result<Kind> Reader::peek()
{
    skip_white_space();
    // White space is skipped first, so on success m_at points at the value's first byte, which the
    // read_* callers rely on.
    if (m_at >= m_text.size())
        return std::unexpected(syntax_error("EOF while parsing a value"));
    const char c = m_text[m_at];
    switch (c) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Boolean;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
        if (c == '-' || is_digit(c))
            return Kind::Number;
        return std::unexpected(syntax_error("expected value"));
    }
}

Status Reader::read_literal(std::string_view word)
{
    // substr stops at the end of the text, so a cut-off word compares unequal and fails instead of
    // reading past the end.
    if (m_text.substr(m_at, word.size()) != word)
        return std::unexpected(syntax_error("expected ident"));
    m_at += word.size();
    return ok();
}

Status Reader::read_null()
{
    // A value of another kind fails through invalid_type, which reads that value in order to
    // describe it.
    if (TRY(peek()) != Kind::Null)
        return std::unexpected(invalid_type("null"));
    return read_literal("null");
}

Result<bool> Reader::read_bool()
{
    if (TRY(peek()) != Kind::Boolean)
        return std::unexpected(invalid_type("a boolean"));
    // peek guarantees a 't' or 'f' here, and read_literal then rejects text that only starts like
    // a boolean, such as "tx".
    const bool value = m_text[m_at] == 't';
    TRY_STATUS(read_literal(value ? "true" : "false"));
    return value;
}

Result<Reader::Number> Reader::read_number()
{
    // The grammar of RFC 8259: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    const std::size_t start = m_at;
    // Starts as integral and non-negative; a '.' or an exponent clears integral below.
    Number number{{}, true, false};
    auto digits = [&] {
        const std::size_t from = m_at;
        while (m_at < m_text.size() && is_digit(m_text[m_at]))
            ++m_at;
        return m_at > from;
    };
    if (m_at < m_text.size() && m_text[m_at] == '-') {
        number.negative = true;
        ++m_at;
    }
    if (m_at < m_text.size() && m_text[m_at] == '0') {
        ++m_at;
        if (m_at < m_text.size() && is_digit(m_text[m_at]))
            return std::unexpected(syntax_error("invalid number"));
    } else if (!digits()) {
        return std::unexpected(syntax_error("invalid number"));
    }
    if (m_at < m_text.size() && m_text[m_at] == '.') {
        number.integral = false;
        ++m_at;
        if (!digits())
            return std::unexpected(syntax_error("invalid number"));
    }
    if (m_at < m_text.size() && (m_text[m_at] == 'e' || m_text[m_at] == 'E')) {
        number.integral = false;
        ++m_at;
        if (m_at < m_text.size() && (m_text[m_at] == '+' || m_text[m_at] == '-'))
            ++m_at;
        if (!digits())
            return std::unexpected(syntax_error("invalid number"));
    }
    // The token includes the sign, so its length lets callers rewind to the number's start or
    // point an error at it.
    number.token = m_text.substr(start, m_at - start);
    return number;
}

std::optional<__int128> Reader::integer_value(const Number& number)
{
    if (!number.integral)
        return std::nullopt;
    std::string_view digits = number.token;
    if (number.negative)
        digits.remove_prefix(1);
    // 20 digits hold every 64-bit magnitude; more cannot fit any type we read.
    if (digits.size() > 20)
        return std::nullopt;
    // The grammar allows no leading zeros, so at most 20 digits stay below 10^20, which __int128
    // holds. Checking the range of the target type is left to the callers, and "-0" gives 0.
    __int128 value = 0;
    for (const char c : digits)
        value = value * 10 + (c - '0');
    return number.negative ? -value : value;
}

Error Reader::integer_fault(const Number& number, std::string_view expected)
{
    // For an integral token the fault is its value against the target type's range, reported as an
    // invalid value. A fraction or exponent makes it an invalid type.
    if (number.integral)
        return Error{fmt::format("invalid value: integer `{}`, expected {}", number.token, expected)};
    // A number beyond a double is out of range whatever type was expected.
    const auto value = double_value(number);
    if (!value)
        return value.error();
    return Error{fmt::format("invalid type: floating point `{}`, expected {}", format_double(*value), expected)};
}

Result<double> Reader::double_value(const Number& number) const
{
    double value = 0;
    const auto [end, error] =
        std::from_chars(number.token.data(), number.token.data() + number.token.size(), value);
    if (error == std::errc::result_out_of_range) {
        // from_chars leaves `value` alone when out of range: tell an overflow,
        // which JSON numbers cannot name as a double, from an underflow to zero.
        const auto e = number.token.find_first_of("eE");
        // Only a negative exponent marks an underflow: "1e-400" reads as 0.0 and "-1e-400" as
        // -0.0, while "1e400" fails. The error offset assumes the reader stands just past the
        // token.
        const bool tiny = e != std::string_view::npos && number.token.substr(e + 1).starts_with('-');
        if (!tiny)
            return std::unexpected(syntax_error("number out of range", m_at - number.token.size()));
        return number.negative ? -0.0 : 0.0;
    }
    return value;
}

Result<nlohmann::json> Reader::read_number_value()
{
    if (TRY(peek()) != Kind::Number)
        return std::unexpected(invalid_type("a number"));
    const std::size_t start = m_at;
    const Number number = TRY(read_number());
    // Integral tokens within int64 become int64, and larger non-negative ones up to 2^64-1 become
    // uint64. Anything else, such as 18446744073709551616 or 1.5, is rewound and read again as a
    // double.
    if (const auto value = integer_value(number)) {
        if (*value >= std::numeric_limits<std::int64_t>::min() && *value <= std::numeric_limits<std::int64_t>::max())
            return nlohmann::json(static_cast<std::int64_t>(*value));
        if (*value >= 0 && *value <= std::numeric_limits<std::uint64_t>::max())
            return nlohmann::json(static_cast<std::uint64_t>(*value));
    }
    m_at = start;
    return nlohmann::json(TRY(read_double()));
}

Result<double> Reader::read_double()
{
    if (TRY(peek()) != Kind::Number)
        return std::unexpected(invalid_type("f64"));
    const Number number = TRY(read_number());
    return double_value(number);
}

Result<char32_t> Reader::read_hex4()
{
    // At a cut-off escape the position moves to the end of the text, so the error reports the end.
    if (m_at + 4 > m_text.size()) {
        m_at = m_text.size();
        return std::unexpected(syntax_error("EOF while parsing a string"));
    }
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = text::hex_digit_value(m_text[m_at]);
        if (digit < 0)
            return std::unexpected(syntax_error("invalid escape"));
        value = (value << 4) | static_cast<char32_t>(digit);
        ++m_at;
    }
    return value;
}

Status Reader::read_string_into(std::string* out)
{
    ++m_at;  // the opening quotation mark
    for (;;) {
        // The plain run up to the next quotation mark, escape or special byte.
        const std::size_t run_start = m_at;
        // The inner loop gathers plain bytes and valid UTF-8 sequences and stops at a quotation
        // mark, a backslash, a byte below 0x20 or the end. The whole run is then appended in one
        // piece.
        while (m_at < m_text.size()) {
            m_at += plain_run_length(m_text.substr(m_at));
            if (m_at >= m_text.size())
                break;
            const auto byte = static_cast<unsigned char>(m_text[m_at]);
            if (byte == '"' || byte == '\\' || byte < 0x20)
                break;
            const auto step = text::next_code_point(m_text, m_at);
            if (!step.valid)
                return std::unexpected(syntax_error("invalid unicode code point"));
            m_at += step.length;
        }
        // With a null out the string is checked but not kept, which is how the skipping paths use
        // it.
        if (out)
            out->append(m_text.substr(run_start, m_at - run_start));
        if (m_at >= m_text.size())
            return std::unexpected(syntax_error("EOF while parsing a string"));

        const char c = m_text[m_at];
        if (c == '"') {
            ++m_at;
            return ok();
        }
        if (c != '\\')
            return std::unexpected(syntax_error("control character (\\u0000-\\u001F) found while parsing a string"));

        ++m_at;
        if (m_at >= m_text.size())
            return std::unexpected(syntax_error("EOF while parsing a string"));
        const char escape = m_text[m_at++];
        char plain = 0;
        switch (escape) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
            char32_t code_point = TRY(read_hex4());
            if (code_point >= 0xDC00 && code_point <= 0xDFFF)
                return std::unexpected(syntax_error("lone trailing surrogate in hex escape"));
            if (code_point >= 0xD800 && code_point <= 0xDBFF) {
                if (m_text.substr(m_at, 2) != "\\u")
                    return std::unexpected(syntax_error("lone leading surrogate in hex escape"));
                m_at += 2;
                const char32_t low = TRY(read_hex4());
                if (low < 0xDC00 || low > 0xDFFF)
                    return std::unexpected(syntax_error("lone leading surrogate in hex escape"));
                code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
            }
            if (out)
                text::append_utf8(*out, code_point);
            continue;
        }
        default:
            // m_at - 1 points the error at the escape letter itself rather than past it.
            return std::unexpected(syntax_error("invalid escape", m_at - 1));
        }
        if (out)
            out->push_back(plain);
    }
}

Result<std::string> Reader::read_string()
{
    if (TRY(peek()) != Kind::String)
        return std::unexpected(invalid_type("a string"));
    std::string value;
    TRY_STATUS(read_string_into(&value));
    return value;
}

Status Reader::enter(std::string_view expected, char open)
{
    const Kind kind = TRY(peek());
    if (kind != (open == '{' ? Kind::Object : Kind::Array))
        return std::unexpected(invalid_type(expected));
    // The limit counts open containers, empty ones included, so with the default of 128 the 129th
    // nested '[' fails.
    if (m_depth >= m_depth_limit)
        return std::unexpected(syntax_error("recursion limit exceeded"));
    ++m_depth;
    ++m_at;
    // The new container has had no element yet, so next_in expects no comma before its first
    // entry.
    m_first = true;
    return ok();
}

Status Reader::begin_object(std::string_view expected)
{
    return enter(expected, '{');
}

Status Reader::begin_array(std::string_view expected)
{
    return enter(expected, '[');
}

Result<std::optional<std::string_view>> Reader::next_key()
{
    // m_key is reused for every name, which is why the returned view stays valid only until the
    // next call.
    m_key.clear();
    if (!TRY(next_member(&m_key)))
        return std::optional<std::string_view>();
    return std::optional<std::string_view>(m_key);
}

Result<bool> Reader::next_in(char close, std::string_view container)
{
    skip_white_space();
    if (m_at >= m_text.size())
        return std::unexpected(syntax_error(fmt::format("EOF while parsing {}", container)));
    // Closing leaves one level. m_first is cleared because the enclosing container has now had
    // this one as an element, so its next entry needs a comma.
    if (m_text[m_at] == close) {
        ++m_at;
        --m_depth;
        // The container we are back in has just had one of its elements.
        m_first = false;
        return false;
    }
    // A comma is required between entries, and the white space after it is skipped so callers
    // stand at the next token.
    if (!m_first) {
        if (m_text[m_at] != ',')
            return std::unexpected(syntax_error(fmt::format("expected `,` or `{}`", close)));
        ++m_at;
        skip_white_space();
    }
    m_first = false;
    return true;
}

Result<bool> Reader::next_member(std::string* key)
{
    if (!TRY(next_in('}', "an object")))
        return false;
    if (m_at >= m_text.size())
        return std::unexpected(syntax_error("EOF while parsing an object"));
    // A '}' right after a comma is reported as a trailing comma rather than as a bad key.
    if (m_text[m_at] != '"')
        return std::unexpected(syntax_error(m_text[m_at] == '}' ? "trailing comma" : "key must be a string"));
    TRY_STATUS(read_string_into(key));
    skip_white_space();
    if (m_at >= m_text.size())
        return std::unexpected(syntax_error("EOF while parsing an object"));
    if (m_text[m_at] != ':')
        return std::unexpected(syntax_error("expected `:`"));
    ++m_at;
    return true;
}

Result<bool> Reader::next_element()
{
    if (!TRY(next_in(']', "a list")))
        return false;
    // A ']' right after a comma is a trailing comma; an empty "[]" was already closed in next_in
    // because m_first was set.
    if (m_at < m_text.size() && m_text[m_at] == ']')
        return std::unexpected(syntax_error("trailing comma"));
    return true;
}

Status Reader::skip_value()
{
    TRY(skip_counting());
    return ok();
}

Result<std::size_t> Reader::skip_counting()
{
    // The fast path gets only the depth left under this reader's limit, so a skip deep inside
    // nested reads cannot go past it.
    FastSkip fast(m_text, m_depth_limit - m_depth);
    if (const auto end = fast.skip(m_at)) {
        m_at = *end;
        // On success only the offset and the white-space flag are taken over; m_depth is untouched
        // because the fast skip closes every container it opened.
        m_white_space |= fast.met_white_space();
        // The container we are in has just had one of its elements.
        m_first = false;
        return fast.elements();
    }
    // On failure the slow path rereads the same value from the same position to produce the
    // located error text.
    TRY_STATUS(skip_value_slowly());
    // Not reached: the slow path fails where the fast one did.
    return 0;
}

Status Reader::skip_value_slowly()
{
    // Without recursion: the open containers are a stack of flags (true for
    // an object), so that the thread's stack does not bound the depth.
    std::vector<bool> open;
    for (;;) {
        // Each pass reads one value. Containers open through begin_array and begin_object, so the
        // depth limit and m_depth follow the same rules as ordinary reads.
        switch (TRY(peek())) {
        case Kind::Null: TRY_STATUS(read_literal("null")); break;
        case Kind::Boolean: TRY(read_bool()); break;
        case Kind::Number: TRY(read_number()); break;
        case Kind::String: TRY_STATUS(read_string_into(nullptr)); break;
        case Kind::Array:
            TRY_STATUS(begin_array("a sequence"));
            open.push_back(false);
            break;
        case Kind::Object:
            TRY_STATUS(begin_object("a map"));
            open.push_back(true);
            break;
        }
        // On to the next value, past every container that ends here.
        for (;;) {
            if (open.empty())
                return ok();
            // For the innermost container, next_member or next_element consumes the comma (and a
            // member's name) and breaks out to read the next value. At that container's close it
            // is popped and the loop checks the one outside it.
            if (open.back() ? TRY(next_member(nullptr)) : TRY(next_element()))
                break;
            open.pop_back();
        }
    }
}

Status Reader::finish()
{
    skip_white_space();
    // Any byte other than white space left after the one value, such as the second value in "1 2",
    // fails.
    if (m_at < m_text.size())
        return std::unexpected(syntax_error("trailing characters"));
    return ok();
}

Error Reader::invalid_type(std::string_view expected)
{
    auto unexpected = [&](std::string_view what) {
        return Error{fmt::format("invalid type: {}, expected {}", what, expected)};
    };
    // Scalars are read in full to quote them, leaving the reader past them; arrays and objects
    // stop after peek. If the value is itself malformed, its syntax error is returned instead.
    const auto kind = peek();
    if (!kind)
        return kind.error();
    switch (*kind) {
    case Kind::Null: {
        if (auto read = read_literal("null"); !read)
            return read.error();
        return unexpected("null");
    }
    case Kind::Boolean: {
        const auto value = read_bool();
        if (!value)
            return value.error();
        return unexpected(*value ? "boolean `true`" : "boolean `false`");
    }
    case Kind::Number: {
        const auto number = read_number();
        if (!number)
            return number.error();
        if (number->integral)
            return unexpected(fmt::format("integer `{}`", number->token));
        // A float is rewound and read again as a double so the message shows format_double's
        // rendering rather than the raw token. A float out of a double's range reports that error.
        m_at -= number->token.size();
        const auto value = read_double();
        if (!value)
            return value.error();
        return unexpected(fmt::format("floating point `{}`", format_double(*value)));
    }
    case Kind::String: {
        std::string value;
        if (auto read = read_string_into(&value); !read)
            return read.error();
        return unexpected(fmt::format("string {}", json::quoted(value)));
    }
    case Kind::Array: return unexpected("sequence");
    case Kind::Object: return unexpected("map");
    }
    // Reached only for a Kind outside the cases listed.
    return unexpected("value");
}

namespace {

Status read_any(Reader& reader, nlohmann::json& out)
{
    // Recursion here is bounded by the reader's depth limit, which begin_array and begin_object
    // check before each level.
    switch (TRY(reader.peek())) {
    case Kind::Null:
        TRY_STATUS(reader.read_null());
        out = nullptr;
        return ok();
    case Kind::Boolean: out = TRY(reader.read_bool()); return ok();
    case Kind::String: out = TRY(reader.read_string()); return ok();
    case Kind::Number: out = TRY(reader.read_number_value()); return ok();
    case Kind::Array:
        TRY_STATUS(reader.begin_array("a sequence"));
        out = nlohmann::json::array();
        while (TRY(reader.next_element())) {
            nlohmann::json element;
            TRY_STATUS(read_any(reader, element));
            out.push_back(std::move(element));
        }
        return ok();
    case Kind::Object:
        TRY_STATUS(reader.begin_object("a map"));
        out = nlohmann::json::object();
        while (auto key = TRY(reader.next_key())) {
            std::string name(*key);
            // A repeated name fails at once with "duplicate field" rather than keeping either
            // value.
            if (out.contains(name))
                return detail::duplicate_field(name);
            nlohmann::json member;
            TRY_STATUS(read_any(reader, member));
            out.emplace(std::move(name), std::move(member));
        }
        return ok();
    }
    return ok();
}

}  // namespace

Status read_value(Reader& reader, bool& out)
{
    out = TRY(reader.read_bool());
    return ok();
}

Status read_value(Reader& reader, std::string& out)
{
    out = TRY(reader.read_string());
    return ok();
}

Status read_value(Reader& reader, double& out)
{
    out = TRY(reader.read_double());
    return ok();
}

Status read_value(Reader& reader, nlohmann::json& out)
{
    return read_any(reader, out);
}

Result<nlohmann::json> parse_value(std::string_view text)
{
    return parse<nlohmann::json>(text);
}

Status check_value(std::string_view text)
{
    // The unbounded limit lets any depth pass; both of skip_value's paths keep their own stacks
    // instead of recursing.
    Reader reader(text, std::numeric_limits<std::size_t>::max());
    TRY_STATUS(reader.skip_value());
    return reader.finish();
}

// The text must already have passed check_value; this scan relies on that and does no checking of
// its own.
void append_compact(std::string& out, std::string_view checked_text)
{
    out.reserve(out.size() + checked_text.size());
    std::size_t run = 0;  // the start of the run not appended yet
    bool in_string = false;
    for (std::size_t i = 0; i < checked_text.size(); ++i) {
        const char c = checked_text[i];
        if (in_string) {
            // Inside a string a backslash skips the byte after it, so an escaped quotation mark
            // does not end the string, and white space within strings is kept.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (is_white_space(c)) {
            // Each white-space byte outside strings ends a run that is appended, and the next run
            // starts after it: `{ "a b": 1 }` becomes `{"a b":1}`.
            out.append(checked_text.substr(run, i - run));
            run = i + 1;
        }
    }
    out.append(checked_text.substr(run));
}

}  // namespace zelmar::json
