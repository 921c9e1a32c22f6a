#pragma once

// What the start could not read from the credential store (a keyring whose
// unlock prompt is still open at a start at login) is read again until the
// store answers: the workstation token, the offline cache's key and the
// notification registration. A read is made again at once when the store
// says it may answer now (the Secret Service came onto the bus), or when a
// lookup that the start gave up on has its answer after all; between those,
// on a back-off on the shared clock. The reads end once each is known.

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
    // false while the store has not answered.
    using Read = std::function<bool()>;

    explicit CredentialRereads(Clock& clock) : m_clock(clock) {}

    // The store may answer now: the reads still to make are made at once.
    // Any thread.
    void wake();

    // Starts a thread of its own that makes the reads, and again after each
    // wait while any is not known; it ends once all are (at once when the
    // start had them all). "failed to spawn thread" when the system gives
    // none.
    Status start(std::vector<Read> reads);

    // The thread's body, on the calling thread (tests): until every read is
    // known, or `stop`.
    void run(std::vector<Read> reads, std::stop_token stop = {});

private:
    Clock& m_clock;
    std::mutex m_mutex;
    std::stop_source m_wakeup;
};

}  // namespace zelmar::app
