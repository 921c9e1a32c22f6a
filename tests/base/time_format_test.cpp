#include "base/time_format.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace zelmar {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

TEST(TimeFormat, UtcRfc3339HasWholeSecondsAndZ)
{
    struct Case { std::chrono::system_clock::time_point when; std::string_view want; };
    const Case cases[] = {
        {sys_days{std::chrono::year{2025} / 3 / 7} + 9h + 4min + 5s, "2025-03-07T09:04:05Z"},
        {sys_days{std::chrono::year{2025} / 3 / 7} + 9h + 4min + 5s + 999ms, "2025-03-07T09:04:05Z"},
        {sys_days{std::chrono::year{1999} / 12 / 31} + 23h + 59min + 59s, "1999-12-31T23:59:59Z"},
        {sys_days{std::chrono::year{1970} / 1 / 1} - 1ms, "1969-12-31T23:59:59Z"},
        // The ends of the clock, the last second above its minimum included.
        {std::chrono::system_clock::time_point::min(), "1677-09-21T00:12:43Z"},
        {std::chrono::system_clock::time_point::min() + 1ns, "1677-09-21T00:12:43Z"},
        {std::chrono::system_clock::time_point::min() + 1s, "1677-09-21T00:12:44Z"},
        {std::chrono::system_clock::time_point::max(), "2262-04-11T23:47:16Z"},
    };
    for (auto [when, want] : cases) {
        SCOPED_TRACE(want);
        EXPECT_EQ(format_utc_rfc3339(when), want);
    }
}

TEST(TimeFormat, LocalHourAndMinuteFollowTz)
{
    const char* saved = std::getenv("TZ");
    const std::string old = saved ? saved : "";
    const auto when = sys_days{std::chrono::year{2025} / 7 / 1} + 7h + 3min + 59s;

    struct Case { const char* tz; std::string_view want; };
    const Case cases[] = {
        // POSIX rules, so that the test needs no time-zone database.
        {"UTC0", "07:03"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "09:03"},  // Brussels in summer
        {"EST5EDT,M3.2.0,M11.1.0", "03:03"},
        {"IST-5:30", "12:33"},
    };
    for (auto [tz, want] : cases) {
        SCOPED_TRACE(tz);
        setenv("TZ", tz, 1);
        EXPECT_EQ(format_local_hhmm(when), want);
    }
    setenv("TZ", "UTC0", 1);
    EXPECT_EQ(format_local_hhmm(std::chrono::system_clock::time_point::min() + 1ns), "00:12");
    if (saved)
        setenv("TZ", old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace
}  // namespace zelmar
