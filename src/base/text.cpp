/*
 * Decodes UTF-8 one sequence at a time in next_code_point and builds validation, repair with
 * U+FFFD and white-space trimming on that one decoder, so all three agree on where each sequence
 * starts and ends. append_utf8 encodes in the other direction and is used by the repair to write
 * the replacement character. The remaining helpers work on plain bytes: splitting on a separator
 * or on newlines, hex encoding and decoding, and checks for header values and visible ASCII.
 */
#include "base/text.h"

#include <algorithm>

namespace zelmar::text {
namespace {

bool is_continuation(unsigned char byte)
{
    // Continuation bytes have the form 10xxxxxx.
    return (byte & 0xC0) == 0x80;
}

}  // namespace

Utf8Step next_code_point(std::string_view text, std::size_t at)
{
    // Used when the lead byte can start no sequence (0x80 to 0xC1, 0xF5 to 0xFF); exactly that one
    // byte is replaced.
    constexpr Utf8Step invalid_byte{U'\uFFFD', 1, false};
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80)
        return {lead, 1, true};

    // The range of the second byte depends on the lead byte; this is what rules
    // out overlong forms, surrogates and values above U+10FFFF.
    std::size_t length = 0;
    unsigned char second_low = 0x80, second_high = 0xBF;
    char32_t value = 0;
    // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        // After 0xE0 the second byte must be at least 0xA0, which excludes overlong three-byte
        // forms; after 0xED it must be at most 0x9F, which excludes the surrogates D800 to DFFF.
        if (lead == 0xE0)
            second_low = 0xA0;
        else if (lead == 0xED)
            second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        // After 0xF0 the second byte must be at least 0x90, which excludes overlong forms; after
        // 0xF4 it must be at most 0x8F, which caps the value at U+10FFFF.
        if (lead == 0xF0)
            second_low = 0x90;
        else if (lead == 0xF4)
            second_high = 0x8F;
    } else {
        return invalid_byte;
    }

    for (std::size_t i = 1; i < length; ++i) {
        // A truncated sequence takes the i bytes read so far as one replaced piece. For example,
        // "E2 82" at the end of the text returns length 2 and yields a single U+FFFD.
        if (at + i >= text.size())
            return {U'\uFFFD', i, false};
        const auto byte = static_cast<unsigned char>(text[at + i]);
        const bool in_range =
            i == 1 ? byte >= second_low && byte <= second_high : is_continuation(byte);
        // The offending byte is not taken, so the next call decodes it as a start of its own. For
        // example, "E2 41" gives U+FFFD of length 1 and then 'A'.
        if (!in_range)
            return {U'\uFFFD', i, false};
        // For "E2 82 AC" the value goes 0x2, then 0x82, then 0x20AC.
        value = (value << 6) | (byte & 0x3F);
    }
    return {value, length, true};
}

bool is_valid_utf8(std::string_view bytes)
{
    for (std::size_t at = 0; at < bytes.size();) {
        // ASCII bytes are skipped without a call to the decoder.
        if (static_cast<unsigned char>(bytes[at]) < 0x80) {
            ++at;
            continue;
        }
        const auto step = next_code_point(bytes, at);
        if (!step.valid)
            return false;
        at += step.length;
    }
    return true;
}

namespace {

// The reserve is only a starting size; each replacement writes three bytes, so the output can
// outgrow the input.
std::string repaired(std::string_view bytes, bool nul_too)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const auto step = next_code_point(bytes, at);
        // Well-formed sequences are copied byte for byte rather than encoded again.
        if (step.valid && !(nul_too && step.code_point == 0))
            out.append(bytes.substr(at, step.length));
        else
            append_utf8(out, U'\uFFFD');
        at += step.length;
    }
    return out;
}

}  // namespace

std::string to_valid_utf8(std::string_view bytes)
{
    return repaired(bytes, false);
}

std::string to_valid_utf8_without_nul(std::string_view bytes)
{
    return repaired(bytes, true);
}

void append_utf8(std::string& out, char32_t code_point)
{
    // No check is made here, so the caller must pass a value no higher than 0x10FFFF that is not a
    // surrogate. For example, U+20AC becomes E2 82 AC.
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text)
{
    // One pass forwards: white space can only be recognised by decoding from a
    // sequence's first byte, and ill-formed bytes must never be mistaken for it.
    std::size_t begin = text.size(), end = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto step = next_code_point(text, at);
        if (!step.valid || !is_white_space(step.code_point)) {
            if (begin == text.size())
                begin = at;
            // end moves past every non-white or ill-formed sequence, so any white space after the
            // last such sequence falls outside the result.
            end = at + step.length;
        }
        at += step.length;
    }
    // For empty or all-white text this returns an empty view positioned at the end of the input.
    if (begin >= end)
        return text.substr(text.size());
    return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text)
{
    return trim(text).empty();
}

bool is_header_value_safe(std::string_view text)
{
    // The explicit length 3 puts the NUL into the set; a plain literal would stop before it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_visible_ascii(std::string_view text)
{
    // Bytes of 0x80 and above fail one of the two bounds whether char is signed or unsigned.
    return std::ranges::all_of(text, [](char c) { return c > 0x20 && c < 0x7F; });
}

std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto at = text.find(separator);
        // When there is no separator, substr(0, npos) takes the rest. For example, "a,,b" gives
        // "a", "", "b".
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return pieces;
        text.remove_prefix(at + 1);
    }
}

std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    // A final "\n" leaves the text empty, so the loop stops without adding an empty line. For
    // example, "a\n\nb" gives "a", "", "b".
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string hex_bytes(std::span<const std::uint8_t> bytes, HexCase letters)
{
    const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        // The high nibble comes first, so 0xAB becomes "ab" or "AB".
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace zelmar::text
