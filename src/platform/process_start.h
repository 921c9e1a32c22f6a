#pragma once

// Starting another program as a process of its own, which goes on when this
// one ends.

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace zelmar::platform {

// Starts `executable` with `argv` (argv[0] first, as the program sees it) and
// this process's environment and working folder, without waiting for it. The
// error carries the system's text ("Permission denied").
Status start_process(const std::filesystem::path& executable, const std::vector<std::string>& argv);

}  // namespace zelmar::platform
