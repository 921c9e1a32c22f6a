/*
 * Scans JSON text for where strings and values end and how deep brackets nest, without parsing.
 * Both bracket scans skip strings through closing_quote, so brackets and commas inside strings are
 * not counted.
 */
#include "base/json_scan.h"

#include <array>
#include <cstring>

namespace zelmar::json {

std::optional<std::size_t> closing_quote(std::string_view text, std::size_t opening)
{
    const char* const data = text.data();
    const std::size_t size = text.size();
    std::size_t i = opening;
    for (;;) {
        const void* found = std::memchr(data + i + 1, '"', size - i - 1);
        if (!found)
            return std::nullopt;
        i = static_cast<std::size_t>(static_cast<const char*>(found) - data);
        std::size_t solidi = 0;
        // An odd run of reverse solidi before a mark escapes it, and the search goes on past it;
        // the run is counted no further back than the opening mark. In `"a\"b"` the mark at 3 is
        // skipped and 5 is returned.
        while (i - solidi - 1 > opening && data[i - solidi - 1] == '\\')
            ++solidi;
        if (solidi % 2 == 0)
            return i;
    }
}

bool nested_deeper_than(std::string_view text, std::size_t limit)
{
    std::size_t depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
        case '"': {
            const auto closing = closing_quote(text, i);
            // The rest is inside the string: nothing deeper follows.
            if (!closing)
                return false;
            i = *closing;
            break;
        }
        case '[':
        case '{':
            if (++depth > limit)
                return true;
            break;
        case ']':
        case '}':
            // A closing bracket with nothing open is ignored rather than wrapping depth below
            // zero.
            if (depth > 0)
                --depth;
            break;
        default: break;
        }
    }
    return false;
}

std::expected<std::size_t, ScanFault> end_of_value(std::string_view text, std::size_t at, std::size_t depth_limit)
{
    // The bytes that matter outside strings; all others are passed over.
    static constexpr auto stops = [] {
        std::array<bool, 256> table{};
        for (unsigned char c : std::string_view("\"[]{}, \t\n\r"))
            table[c] = true;
        return table;
    }();
    const std::size_t size = text.size();
    std::size_t depth = 0;
    for (std::size_t i = at; i < size; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!stops[c])
            continue;
        switch (c) {
        case '"': {
            const auto closing = closing_quote(text, i);
            if (!closing)
                return std::unexpected(ScanFault::Unfinished);
            i = *closing;
            // A string at the top level is the whole value: it ends just past its closing mark.
            if (depth == 0)
                return i + 1;
            break;
        }
        case '[':
        case '{':
            if (++depth > depth_limit)
                return std::unexpected(ScanFault::TooDeep);
            break;
        case ']':
        case '}':
            // Here a closing bracket belongs to an enclosing value, so a scalar ends before it.
            if (depth == 0)
                return i;
            if (--depth == 0)
                return i + 1;
            break;
        case ',':
            if (depth == 0)
                return i;
            break;
        default:
            // White space ends a number or a word, and nothing else.
            if (depth == 0 && i > at)
                return i;
            break;
        }
    }
    // A scalar such as `12` that runs to the text's end ends there; `[1` leaves a bracket open and
    // is Unfinished.
    if (depth == 0 && at < size)
        return size;
    return std::unexpected(ScanFault::Unfinished);
}

}  // namespace zelmar::json
