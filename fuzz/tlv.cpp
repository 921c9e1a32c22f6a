// The TLV records of the eID's identity and address files: any bytes parse or
// fail without reading past the end; a parsed map written out again parses to
// itself, zero bytes after its records change nothing, and every value reads
// as text.

#include <numeric>
#include <vector>

#include "base/text.h"
#include "fuzz_check.h"
#include "workstation/tlv.h"

using namespace zelmar;
using fuzz::require;

namespace {

std::vector<std::uint8_t> write_records(const workstation::TlvMap& map)
{
    std::vector<std::uint8_t> out;
    for (const auto& [tag, value] : map) {
        out.push_back(tag);
        std::size_t length = value.size();
        for (; length >= 255; length -= 255)
            out.push_back(0xFF);
        out.push_back(static_cast<std::uint8_t>(length));
        out.insert(out.end(), value.begin(), value.end());
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> bytes(data, size);
    const auto map = workstation::parse_tlv(bytes);
    if (!map)
        return 0;

    // (Zeros after a broken file can complete its last record, so only a
    // file that parses keeps its map.)
    std::vector<std::uint8_t> padded(bytes.begin(), bytes.end());
    padded.resize(padded.size() + 7, 0x00);
    require(workstation::parse_tlv(padded) == map, "zero padding after the records changes nothing");

    const std::size_t values = std::accumulate(map->begin(), map->end(), std::size_t{0},
                                               [](std::size_t sum, const auto& entry) { return sum + entry.second.size(); });
    require(values + 2 * map->size() <= size, "the values come out of the input");
    const auto again = workstation::parse_tlv(write_records(*map));
    require(again == map, "a map written out parses to itself");
    for (const auto& [tag, value] : *map)
        require(text::is_valid_utf8(workstation::tlv_text(*map, tag)), "a value reads as UTF-8 text");
    return 0;
}
