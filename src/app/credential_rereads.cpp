#include "app/credential_rereads.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

namespace zelmar::app {

void CredentialRereads::wake()
{
    std::lock_guard lock(m_mutex);
    for (auto& wakeup : m_wakeups)
        wakeup->request_stop();
}

Status CredentialRereads::start(std::vector<Read> reads)
{
    for (auto& read : reads) {
        try {
            std::thread([self = shared_from_this(), read = std::move(read)]() mutable {
                self->run({std::move(read)});
            }).detach();
        } catch (const std::system_error&) {
            return fail("failed to spawn thread");
        }
    }
    return ok();
}

void CredentialRereads::run(std::vector<Read> reads, std::stop_token stop)
{
    auto wakeup = std::make_shared<std::stop_source>();
    {
        std::lock_guard lock(m_mutex);
        m_wakeups.push_back(wakeup);
    }
    Clock::Duration wait = first_reread_wait;
    for (;;) {
        std::stop_token cut;
        {
            // A fresh wake-up before the reads: one that comes while they
            // are made stops it, and the next wait is skipped.
            std::lock_guard lock(m_mutex);
            *wakeup = std::stop_source();
        }
        std::erase_if(reads, [](const Read& read) { return read(); });
        if (reads.empty() || stop.stop_requested())
            break;
        {
            std::lock_guard lock(m_mutex);
            cut = wakeup->get_token();
        }
        // A wake-up since the reads began: no wait.
        if (!cut.stop_requested()) {
            std::stop_callback on_stop(stop, [this] { wake(); });
            if (m_clock.sleep_for(wait, cut)) {
                wait = std::min<Clock::Duration>(wait * 2, longest_reread_wait);
                continue;
            }
        }
        // The store may answer now: ask at once, then from the first wait.
        wait = first_reread_wait;
    }
    std::lock_guard lock(m_mutex);
    std::erase(m_wakeups, wakeup);
}

}  // namespace zelmar::app
