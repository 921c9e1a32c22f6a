#pragma once

// The permission manifest of the program's own page commands, "__app-acl__":
// for each of the nineteen commands one permission that allows it
// ("allow-pair-workstation") and one that denies it ("deny-pair-workstation"),
// ordered by identifier. It only declares; the run-time permission sets
// "site" and "start" grant.

#include <span>
#include <string_view>

#include "framework/acl.h"

namespace zelmar {

// The nineteen page commands, in byte order.
std::span<const std::string_view> page_commands();

// 38 permissions, no default set.
framework::Manifest app_manifest();

}  // namespace zelmar
