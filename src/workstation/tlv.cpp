/*
 * Splits an eID file into its tag-length-value records and reads one value as trimmed UTF-8 text;
 * parse_tlv builds the map that tlv_text looks into.
 */
#include "workstation/tlv.h"

#include <algorithm>
#include <string_view>

#include "base/text.h"

namespace zelmar::workstation {

std::optional<TlvMap> parse_tlv(std::span<const std::uint8_t> bytes)
{
    // Files are padded with zero bytes after their last record: the records
    // end where nothing but zero bytes is left.
    const auto last = std::find_if(bytes.rbegin(), bytes.rend(), [](std::uint8_t b) { return b != 0; });
    // used counts the bytes up to and including the last nonzero one; an empty or all-zero file
    // gives 0 and so an empty map.
    const std::size_t used = static_cast<std::size_t>(bytes.rend() - last);
    TlvMap map;
    std::size_t at = 0;
    for (;;) {
        if (at >= used)
            return map;
        // A record needs at least a tag and one length byte, so a lone nonzero byte at the end
        // fails here.
        if (bytes.size() - at < 2)
            return std::nullopt;
        const std::uint8_t tag = bytes[at++];
        std::size_t length = 0;
        for (;;) {
            if (at == bytes.size())
                return std::nullopt;
            const std::uint8_t part = bytes[at++];
            // Example: the length bytes FF FF 03 give 255 + 255 + 3 = 513.
            length += part;
            if (part != 0xFF)
                break;
        }
        if (bytes.size() - at < length)
            return std::nullopt;
        // try_emplace leaves an existing tag alone and reports false, which fails the whole file.
        if (!map.try_emplace(tag, bytes.begin() + at, bytes.begin() + at + length).second)
            return std::nullopt;
        at += length;
    }
}

std::string tlv_text(const TlvMap& map, std::uint8_t tag)
{
    const auto found = map.find(tag);
    if (found == map.end())
        return {};
    const std::string_view raw(reinterpret_cast<const char*>(found->second.data()), found->second.size());
    return std::string(text::trim(text::to_valid_utf8(raw)));
}

}  // namespace zelmar::workstation
