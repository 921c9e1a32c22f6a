#pragma once

// What pcscd sees in vpcd's two virtual readers, for the programs that link
// the smart-card service (header only: the test support library does not).

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/pcsc.h"
#include "support/vpcd_card.h"

namespace zelmar::testing {

// Waits until pcscd sees both virtual readers empty: a card that an earlier
// test took out is noticed only at pcscd's next poll.
inline bool wait_vpcd_readers_empty()
{
    const auto pcsc = platform::make_pcsc();
    auto context = pcsc->establish_context();
    if (!context)
        return false;
    std::vector<platform::ReaderState> states{{vpcd_reader_0, platform::reader_state_unaware, 0},
                                              {vpcd_reader_1, platform::reader_state_unaware, 0}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto waited = (*context)->get_status_change(states, std::chrono::milliseconds(1000));
        if (!waited && waited.error().code != platform::PcscCode::Timeout)
            return false;
        if (std::none_of(states.begin(), states.end(), [](const platform::ReaderState& state) {
                return state.event_state & platform::reader_state_present;
            }))
            return true;
        for (auto& state : states)
            state.current_state = state.event_state;
    }
    return false;
}

}  // namespace zelmar::testing
