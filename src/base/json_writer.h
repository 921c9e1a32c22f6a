#pragma once

// Writing JSON text. Nothing here throws: bytes that are not UTF-8 are written
// as U+FFFD, and a number that JSON cannot hold (infinity, NaN) as null.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelmar::json {

// Appends `text` as a JSON string: in quotation marks, with the quotation mark,
// the reverse solidus and the control characters escaped (\b \f \n \r \t, the
// others as \u00xx in lower-case hexadecimal) and every other character as its
// UTF-8 bytes.
void append_quoted(std::string& out, std::string_view text);

// A byte that stands for itself inside a JSON string: printable ASCII but the
// quotation mark and the reverse solidus.
constexpr bool is_plain(unsigned char byte)
{
    return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
}

// The length of the leading run of `text` whose bytes are plain. Both the
// writer and the reader skip such runs whole, the bulk of most texts; inline,
// since the reader's fast path runs it for every string of megabytes.
inline std::size_t plain_run_length(std::string_view text)
{
    // Eight bytes at a time: a word is plain when none of its bytes is a
    // control character, non-ASCII, '"' or '\\'.
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    std::size_t at = 0;
    while (at + 8 <= text.size()) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, 8);
        const std::uint64_t quotes = word ^ (ones * '"');
        const std::uint64_t solidi = word ^ (ones * '\\');
        // A byte below 0x20, or zero after the XOR, sets its high bit here;
        // bytes at or above 0x80 set theirs in `word` itself.
        const std::uint64_t special =
            ((word - ones * 0x20) | (quotes - ones) | (solidi - ones) | word) & highs;
        if (special != 0)
            break;
        at += 8;
    }
    while (at < text.size() && is_plain(static_cast<unsigned char>(text[at])))
        ++at;
    return at;
}
std::string quoted(std::string_view text);

// The shortest text that reads back as the same double, always with a
// fractional part: "1.0", "0.1", "1.2000000000000002", and for very large or
// small magnitudes "1.0e16", "1.5e-7". Infinity and NaN give "null".
std::string format_double(double value);

// Compact text (no white space between tokens). An nlohmann::json object keeps
// its members in ascending byte order of their names, which is the order the
// service wants; an nlohmann::ordered_json object keeps the order they were
// added in, for records written in field order.
std::string write(const nlohmann::json& value);
std::string write(const nlohmann::ordered_json& value);
// The same text appended to `out`, for a caller that has the room ready.
void append(std::string& out, const nlohmann::json& value);

}  // namespace zelmar::json
