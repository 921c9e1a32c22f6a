#include "base/base64.h"

#include <array>

#include <fmt/format.h>

namespace zelmar::base64 {
namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char padding = '=';
constexpr std::uint8_t not_a_symbol = 0xFF;

constexpr std::array<std::uint8_t, 256> decode_table = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(not_a_symbol);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}();

std::uint8_t symbol_value(char c)
{
    return decode_table[static_cast<unsigned char>(c)];
}

std::unexpected<Error> invalid_symbol(std::string_view text, std::size_t offset)
{
    return fail(fmt::format("Invalid symbol {}, offset {}.",
                            static_cast<unsigned char>(text[offset]), offset));
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
        out.push_back(alphabet[n & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t n = bytes[i] << 16;
        if (rest == 2)
            n |= bytes[i + 1] << 8;
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(rest == 2 ? alphabet[(n >> 6) & 63] : padding);
        out.push_back(padding);
    }
    return out;
}

std::string encode(std::string_view bytes)
{
    return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<std::uint8_t>> decode(std::string_view text)
{
    const std::size_t length = text.size();
    const std::size_t remainder = length % 4;

    // A lone byte after the last whole quad is most often a line feed or other
    // stray byte; naming it helps more than naming the length.
    if (remainder == 1 && text.back() != padding && symbol_value(text.back()) == not_a_symbol)
        return invalid_symbol(text, length - 1);

    // Every quad before the last (1 to 4 bytes) must be four symbols; the last
    // one may carry the padding.
    std::size_t body = length - remainder;
    if (remainder == 0 && body >= 4)
        body -= 4;

    std::vector<std::uint8_t> out;
    out.reserve(length / 4 * 3 + 3);
    for (std::size_t at = 0; at < body; at += 4) {
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const std::uint8_t value = symbol_value(text[at + k]);
            if (value == not_a_symbol)
                return invalid_symbol(text, at + k);
            n = (n << 6) | value;
        }
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    }

    // The last piece: symbols, then padding only after at least two symbols,
    // and nothing but padding after the first "=".
    std::array<std::uint8_t, 4> symbols{};
    std::size_t symbol_count = 0, padding_count = 0, first_padding = 0;
    for (std::size_t at = body; at < length; ++at) {
        const char c = text[at];
        if (c == padding) {
            if (at - body < 2)
                return invalid_symbol(text, at);
            if (padding_count == 0)
                first_padding = at;
            ++padding_count;
            continue;
        }
        if (padding_count > 0)
            return invalid_symbol(text, first_padding);
        const std::uint8_t value = symbol_value(c);
        if (value == not_a_symbol)
            return invalid_symbol(text, at);
        symbols[symbol_count++] = value;
    }
    if (length > 0 && symbol_count < 2)
        return fail(fmt::format("Invalid input length: {}", body + symbol_count));
    if ((symbol_count + padding_count) % 4 != 0)
        return fail("Invalid padding");

    const std::uint32_t n = (std::uint32_t{symbols[0]} << 18) | (std::uint32_t{symbols[1]} << 12) |
                            (std::uint32_t{symbols[2]} << 6) | symbols[3];
    const std::size_t tail_bytes = symbol_count * 6 / 8;
    // Bits that the last symbol carries beyond the bytes it completes make the
    // text non-canonical: two different texts would decode to the same bytes.
    const std::uint32_t unused_bits = 0xFFFFFF >> (tail_bytes * 8);
    if (symbol_count > 0 && (n & unused_bits) != 0) {
        const std::size_t last = body + symbol_count - 1;
        return fail(fmt::format("Invalid last symbol {}, offset {}.",
                                static_cast<unsigned char>(text[last]), last));
    }
    for (std::size_t k = 0; k < tail_bytes; ++k)
        out.push_back(static_cast<std::uint8_t>(n >> (16 - 8 * k)));
    return out;
}

}  // namespace zelmar::base64
