#include "base/system_random.h"

#include <cerrno>

#include <sys/random.h>

namespace zelmar {

bool system_random(std::span<std::uint8_t> buffer)
{
    // A large request may be answered in part, and a signal may cut a call
    // short: ask again for what is missing.
    for (std::size_t filled = 0; filled < buffer.size();) {
        const ssize_t got = ::getrandom(buffer.data() + filled, buffer.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace zelmar
