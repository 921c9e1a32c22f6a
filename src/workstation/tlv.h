#pragma once

// The tag-length-value records of the eID's identity and address files.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zelmar::workstation {

// Tag to value; each tag at most once.
using TlvMap = std::map<std::uint8_t, std::vector<std::uint8_t>>;

// Records one after another: a tag byte, a length (each FF byte adds 255 and
// goes on to the next byte, the first other byte adds itself and ends it) and
// that many value bytes. The file ends where no byte, or only 00 bytes,
// remain. A record cut short, a length that runs past the end or a tag given
// twice fails the whole file: none, and nothing of it is kept.
std::optional<TlvMap> parse_tlv(std::span<const std::uint8_t> bytes);

// The tag's value as text: ill-formed UTF-8 replaced by U+FFFD, Unicode white
// space trimmed at both ends; empty when the tag is missing.
std::string tlv_text(const TlvMap& map, std::uint8_t tag);

}  // namespace zelmar::workstation
