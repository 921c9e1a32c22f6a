/*
 * Makes the credential reads on a detached thread, dropping each read once it returns true and
 * sleeping a doubling wait between rounds. wake() cuts a wait short through a stop source that run
 * replaces after each wake-up.
 */
#include "main/app/credential_rereads.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

namespace zelmar::app {

void CredentialRereads::wake()
{
    std::lock_guard lock(m_mutex);
    m_wakeup.request_stop();
}

Status CredentialRereads::start(std::vector<Read> reads)
{
    try {
        // The thread holds a shared pointer to this object, so the object must be owned by a
        // shared_ptr, and it lives until run ends.
        std::thread([self = shared_from_this(), reads = std::move(reads)]() mutable { self->run(std::move(reads)); })
            .detach();
    } catch (const std::system_error&) {
        return fail("failed to spawn thread");
    }
    return ok();
}

void CredentialRereads::run(std::vector<Read> reads, std::stop_token stop)
{
    Clock::Duration wait = first_reread_wait;
    for (;;) {
        std::erase_if(reads, [](const Read& read) { return read(); });
        if (reads.empty() || stop.stop_requested())
            return;
        std::stop_token cut;
        {
            std::lock_guard lock(m_mutex);
            cut = m_wakeup.get_token();
        }
        // A wake-up since the last reads: no wait.
        if (!cut.stop_requested()) {
            std::stop_callback on_stop(stop, [this] { wake(); });
            if (m_clock.sleep_for(wait, cut)) {
                // Each full wait doubles the next one: 2, 4, 8, 16 and 32 seconds, then 60 seconds
                // each time after that.
                wait = std::min<Clock::Duration>(wait * 2, longest_reread_wait);
                continue;
            }
        }
        // The store may answer now: ask at once, then from the first wait.
        std::lock_guard lock(m_mutex);
        // A fresh source, so the next wake() is seen anew.
        m_wakeup = std::stop_source();
        wait = first_reread_wait;
    }
}

}  // namespace zelmar::app
