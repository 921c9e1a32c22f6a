#pragma once

// What the program keeps in the credential store is read off the main thread,
// each read on a thread of its own so that none waits for another: the
// workstation token, the offline cache's key and the notification
// registration. A store that has not answered (a keyring whose unlock prompt
// is open, or declined, at a start at login) leaves a read "not known yet",
// and it is made again: at once when the store says it may answer now (the
// Secret Service came onto the bus, a collection was unlocked, the user asked
// for a secret), and between those on a back-off on the shared clock. A read
// ends once what it reads is known.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace zelmar::app {

// The waits between reads while the store has not answered: from the first,
// doubling up to the last.
inline constexpr std::chrono::seconds first_reread_wait{2};
inline constexpr std::chrono::seconds longest_reread_wait{60};

class CredentialRereads : public std::enable_shared_from_this<CredentialRereads> {
public:
    // One read: true once what it reads is known (it is not made again),
    // false while the store has not answered. It may block for as long as
    // the store takes to answer.
    using Read = std::function<bool()>;

    explicit CredentialRereads(Clock& clock) : m_clock(clock) {}

    // The store may answer now: every read still to make is made at once
    // (one under way is made again as soon as it ends). Any thread.
    void wake();

    // Starts a thread of its own for each read, which makes it at once and
    // again after each wait until it is known. "failed to spawn thread" when
    // the system gives none.
    Status start(std::vector<Read> reads);

    // One thread's body, on the calling thread (tests): the reads in turn,
    // until every one is known, or `stop`.
    void run(std::vector<Read> reads, std::stop_token stop = {});

private:
    Clock& m_clock;
    std::mutex m_mutex;
    // One wake-up for each running body: a wake stops them all.
    std::vector<std::shared_ptr<std::stop_source>> m_wakeups;
};

}  // namespace zelmar::app
