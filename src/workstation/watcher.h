#pragma once

// The card-reader watcher: one loop on a thread of its own that keeps a
// context with the smart-card service, follows the readers and their cards,
// reads every newly inserted card inside one card transaction, and tells a
// sink the number of readers and each read. It never talks to the service of
// Zelmar; the sink does.

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <variant>

#include "workstation/belpic.h"

namespace zelmar {
class Clock;
}
namespace zelmar::platform {
class Pcsc;
}

namespace zelmar::workstation {

struct WatcherEvent {
    // The number of connected readers: sent on the first turn and on every
    // change, and a 0 once per outage of the smart-card service.
    struct Readers {
        std::size_t count = 0;
        bool operator==(const Readers&) const = default;
    };
    // One read of a newly inserted card, good or failed; every read that was
    // attempted ends in exactly one.
    struct Read {
        ChipReadResult result;
    };
    std::variant<Readers, Read> event;
};

// Called on the watcher's thread, once per event; it must return quickly
// (the posting of a read runs on a thread of its own).
using WatcherCallback = std::function<void(WatcherEvent)>;

// The pauses of the loop.
inline constexpr std::chrono::seconds service_retry_pause{3};     // no smart-card service
inline constexpr std::chrono::seconds reader_retry_pause{1};      // no reader, or a failed listing or wait
inline constexpr std::chrono::milliseconds status_wait{1000};     // one status-change wait
inline constexpr std::chrono::milliseconds sharing_retry_pause{300};
inline constexpr int connect_attempts = 6;  // while another program holds the card
inline constexpr int reset_rereads = 3;     // after resets by another program

// Runs until stop is requested (seen before a context is made and at the
// start of each turn), then releases its context and returns. Sleeps go
// through the clock and end early on stop.
void watch_readers(platform::Pcsc& pcsc, std::stop_token stop, const WatcherCallback& sink, Clock& clock);

}  // namespace zelmar::workstation
