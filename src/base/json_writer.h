#pragma once

// Writing JSON text. Nothing here throws: bytes that are not UTF-8 are written
// as U+FFFD, and a number that JSON cannot hold (infinity, NaN) as null.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelmar::json {

// Appends `text` as a JSON string: in quotation marks, with the quotation mark,
// the reverse solidus and the control characters escaped (\b \f \n \r \t, the
// others as \u00xx in lower-case hexadecimal) and every other character as its
// UTF-8 bytes.
void append_quoted(std::string& out, std::string_view text);

// The length of the leading run of `text` whose bytes stand for themselves
// inside a JSON string: printable ASCII but the quotation mark and the reverse
// solidus. Both the writer and the reader skip such runs whole, the bulk of
// most texts.
std::size_t plain_run_length(std::string_view text);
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
