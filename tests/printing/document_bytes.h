#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace zelmar::testing {

// A document's bytes from a text.
inline std::vector<std::uint8_t> document_bytes(std::string_view text)
{
    return {text.begin(), text.end()};
}

}  // namespace zelmar::testing
