#include "base/time_format.h"

#include <ctime>

#include <fmt/format.h>

namespace zelmar {
namespace {

// The whole seconds since 1970, rounded towards the past so that a time just
// before 1970 does not read as a second later. Counted in integers: chrono's
// floor and to_time_t go back through the clock's own ticks, which overflows
// within the last second above the clock's minimum.
std::time_t whole_seconds(std::chrono::system_clock::time_point when)
{
    using Ticks = std::chrono::system_clock::duration;
    constexpr Ticks::rep per_second = std::chrono::duration_cast<Ticks>(std::chrono::seconds(1)).count();
    const Ticks::rep ticks = when.time_since_epoch().count();
    Ticks::rep seconds = ticks / per_second;
    if (ticks % per_second < 0)
        --seconds;
    return static_cast<std::time_t>(seconds);
}

}  // namespace

std::string format_utc_rfc3339(std::chrono::system_clock::time_point when)
{
    const std::time_t seconds = whole_seconds(when);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", parts.tm_year + 1900, parts.tm_mon + 1,
                       parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

std::string format_local_hhmm(std::chrono::system_clock::time_point when)
{
    const std::time_t seconds = whole_seconds(when);
    // localtime_r reads the time zone only once per process; tzset makes a
    // changed TZ or /etc/localtime count, as the clock on the desktop does.
    tzset();
    std::tm parts{};
    localtime_r(&seconds, &parts);
    return fmt::format("{:02}:{:02}", parts.tm_hour, parts.tm_min);
}

}  // namespace zelmar
