#pragma once

// The pace of a loop of long polls. A service that answers every poll at once
// (a fault of its own, or a hostile one) would otherwise be asked again as
// fast as the network carries the requests, from every computer. So a poll
// starts no earlier than a second after the one before it began; a poll that
// the service held for a while, as a long poll is, is not slowed at all.

#include <chrono>
#include <optional>
#include <stop_token>

#include "base/clock.h"

namespace zelmar {

// The least time from the start of one long poll to the start of the next.
inline constexpr std::chrono::seconds long_poll_spacing{1};

class LongPollPace {
public:
    explicit LongPollPace(Clock& clock) : m_clock(clock) {}

    // Waits on the clock, when the last poll began less than a second ago,
    // for the rest of that second; then counts a poll as begun. False, with
    // nothing counted, when `stop` ended the wait. One thread at a time.
    bool begin(std::stop_token stop = {});

    // The next poll may start at once: the loop starts over for a reason of
    // its own (a new registration), not because the service answered.
    void restart() { m_last_began.reset(); }

private:
    Clock& m_clock;
    std::optional<std::chrono::steady_clock::time_point> m_last_began;
};

}  // namespace zelmar
