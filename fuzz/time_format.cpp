// The time stamps of the log and of the status lines, for every instant the
// clock can hold: the UTC form is 20 characters that name the instant's whole
// second, the local form is "HH:MM".

#include <chrono>
#include <cstring>
#include <ctime>

#include "base/time_format.h"
#include "fuzz_check.h"

using namespace zelmar;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using Clock = std::chrono::system_clock;
    Clock::rep ticks = 0;
    std::memcpy(&ticks, data, std::min(size, sizeof ticks));
    const Clock::time_point when{Clock::duration(ticks)};

    const std::string utc = format_utc_rfc3339(when);
    require(utc.size() == 20 && utc[4] == '-' && utc[10] == 'T' && utc[19] == 'Z', "the UTC form has its shape");
    std::tm parts{};
    require(::strptime(utc.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts) != nullptr, "the UTC form reads back");
    const Clock::rep per_second = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
    const Clock::rep whole = ticks / per_second - (ticks % per_second < 0 ? 1 : 0);
    require(::timegm(&parts) == whole, "the UTC form names the instant's whole second");

    const std::string local = format_local_hhmm(when);
    require(local.size() == 5 && local[2] == ':', "the local form is HH:MM");
    return 0;
}
