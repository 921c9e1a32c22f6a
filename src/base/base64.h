#pragma once

// Base64 with the standard alphabet and "=" padding (RFC 4648 §4).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelmar::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// Strict decoding: only the alphabet, the padding present and canonical, no
// white space, and no stray bits in the last symbol. The errors read
// "Invalid symbol {byte}, offset {offset}.", "Invalid input length: {length}",
// "Invalid last symbol {byte}, offset {offset}." and "Invalid padding", with
// byte values in decimal and offsets counted from 0.
Result<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace zelmar::base64
