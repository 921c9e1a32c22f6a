#pragma once

// Scans of JSON text that parse nothing: where a string or a value ends, and
// how deep arrays and objects nest. They run before any parser sees a text
// (a page's message, for one), so that the text's size or depth cannot cost
// a parse; what the scanned value holds is left to its reader to check.

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

namespace zelmar::json {

// The place of the quotation mark that closes the string opened at
// `opening`: the first one after an even run of reverse solidi. None when the
// string is never closed.
std::optional<std::size_t> closing_quote(std::string_view text, std::size_t opening);

// Whether arrays and objects nest deeper than `limit` anywhere in the text,
// strings skipped. One pass.
bool nested_deeper_than(std::string_view text, std::size_t limit);

enum class ScanFault {
    // The text ends inside the value, or holds no value at `at`.
    Unfinished,
    // Arrays and objects nest deeper than the limit.
    TooDeep,
};

// Where the value that starts at `at` ends, arrays and objects nested at
// most `depth_limit` levels deep; strings are skipped whole, nothing else is
// checked. A scalar ends at the first white space, comma or closing bracket.
std::expected<std::size_t, ScanFault> end_of_value(std::string_view text, std::size_t at, std::size_t depth_limit);

}  // namespace zelmar::json
