/*
 * Looks up one environment variable by name, giving none when it is unset.
 */
#include "base/environment.h"

#include <cstdlib>
#include <string>

namespace zelmar {

std::optional<std::string_view> environment_value(std::string_view name)
{
    // getenv needs a NUL-terminated name, so the view is copied into a temporary string first.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value)
        return std::nullopt;
    return std::string_view(value);
}

}  // namespace zelmar
