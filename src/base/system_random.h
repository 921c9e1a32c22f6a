#pragma once

// The kernel's random source.

#include <cstdint>
#include <span>

namespace zelmar {

// Fills the buffer from getrandom(2), which needs no library and, once the
// kernel's pool was seeded at boot, does not wait; false when the kernel
// refuses (the buffer is then not to be used).
bool system_random(std::span<std::uint8_t> buffer);

}  // namespace zelmar
