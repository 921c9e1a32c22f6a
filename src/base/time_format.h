#pragma once

// Time stamps as the program writes them.

#include <chrono>
#include <string>

namespace zelmar {

// UTC in the RFC 3339 form with whole seconds and "Z": 2025-03-07T09:04:05Z.
// Fractions of a second are dropped (rounded towards the past).
std::string format_utc_rfc3339(std::chrono::system_clock::time_point when);

// The local wall-clock time (the TZ of the process) as "%H:%M": 09:04.
std::string format_local_hhmm(std::chrono::system_clock::time_point when);

}  // namespace zelmar
