#pragma once

// Text helpers for UTF-8 strings: validity, repair, and Unicode white space.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelmar::text {

// One step of decoding UTF-8 at a position.
struct Utf8Step {
    char32_t code_point;  // U+FFFD when the sequence is ill-formed
    std::size_t length;   // bytes taken, at least 1
    bool valid;
};

// Decodes the sequence that starts at `at` (which must be inside `text`). An
// ill-formed sequence takes its longest well-formed prefix (at least one byte),
// so that each such piece counts as one replaced character, as Unicode asks.
Utf8Step next_code_point(std::string_view text, std::size_t at);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// The same with each NUL replaced by U+FFFD too: what a C string of UTF-8
// carries whole.
std::string to_valid_utf8_without_nul(std::string_view bytes);

// Appends the UTF-8 form of a code point (which must be a scalar value).
void append_utf8(std::string& out, char32_t code_point);

// The value of a hexadecimal digit (either case), or -1 for any other character.
int hex_digit_value(char c);

// The pieces of `text` between the separators: one more than there are
// separators, empty ones included ("" gives one empty piece).
std::vector<std::string_view> split(std::string_view text, char separator);

// The lines of `text`, each without its "\n"; a last "\n" ends the last line
// and starts none ("" gives none).
std::vector<std::string_view> split_lines(std::string_view text);

// Two hexadecimal digits a byte, in the case asked for.
enum class HexCase { Lower, Upper };
std::string hex_bytes(std::span<const std::uint8_t> bytes, HexCase letters);

// The Unicode White_Space property.
bool is_white_space(char32_t code_point);

// The text without Unicode white space at either end. Ill-formed bytes are not
// white space and stay.
std::string_view trim(std::string_view text);

// Nothing but Unicode white space (or nothing at all).
bool is_blank(std::string_view text);

// Whether text may stand as an HTTP header value: no CR, LF or NUL, which
// would end the header or the request and let the rest pose as headers of
// its own.
bool is_header_value_safe(std::string_view text);

// Nothing but visible ASCII (0x21 to 0x7E): no blank, no control character,
// nothing beyond ASCII. What an opaque token must be to cross a header, a
// peer's parser and a log unchanged.
bool is_visible_ascii(std::string_view text);

}  // namespace zelmar::text
