/*
 * Delays a poll's start until a second after the previous recorded start, then records the new
 * start, taken after any wait.
 */
#include "base/long_poll_pace.h"

namespace zelmar {

bool LongPollPace::begin(std::stop_token stop)
{
    if (m_last_began) {
        const auto earliest = *m_last_began + long_poll_spacing;
        if (const auto now = m_clock.now(); now < earliest && !m_clock.sleep_for(earliest - now, std::move(stop)))
            return false;
    }
    m_last_began = m_clock.now();
    return true;
}

}  // namespace zelmar
