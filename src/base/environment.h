#pragma once

// The process environment, as the parts that a variable can point elsewhere
// read it.

#include <optional>
#include <string_view>

namespace zelmar {

// The value of the variable `name`, or none where it is not set. The text
// stays the environment's: valid until the variable is changed.
std::optional<std::string_view> environment_value(std::string_view name);

}  // namespace zelmar
