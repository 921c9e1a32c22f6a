/*
 * The watcher hands each event to the call operator, which appends it under the mutex and wakes
 * every waiter; the test thread blocks in wait_for until enough events arrived, then inspects them
 * through size, described or read. One mutex guards the list for all of these, so the watcher's
 * thread and the test thread may call in any order.
 */
#pragma once

// A card-reader watcher sink that keeps every event, for tests to wait on.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "workstation/watcher.h"

namespace zelmar::testing {

class RecordingWatcherSink {
public:
    void operator()(workstation::WatcherEvent event)
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
        m_changed.notify_all();
    }

    // Counts every event recorded so far, not only new ones, since nothing clears the list; after
    // two events, wait_for(2) returns true at once, and it returns false when the timeout passes
    // first.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_events.size() >= count; });
    }
    std::size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_events.size();
    }
    // A compact form of the events: "readers 1", "read", "read: {error}".
    std::vector<std::string> described() const
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        for (const workstation::WatcherEvent& event : m_events) {
            // An event holds either a Readers or a Read; a Read whose result has a value prints
            // only "read", a failed one adds its error text.
            if (const auto* readers = std::get_if<workstation::WatcherEvent::Readers>(&event.event))
                out.push_back("readers " + std::to_string(readers->count));
            else if (const auto& result = std::get<workstation::WatcherEvent::Read>(event.event).result)
                out.push_back("read");
            else
                out.push_back("read: " + result.error().text());
        }
        return out;
    }
    workstation::ChipReadResult read(std::size_t index) const
    {
        std::lock_guard lock(m_mutex);
        // at() throws std::out_of_range for an index past the end, and std::get throws
        // std::bad_variant_access when that event is a Readers event.
        return std::get<workstation::WatcherEvent::Read>(m_events.at(index).event).result;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<workstation::WatcherEvent> m_events;
};

}  // namespace zelmar::testing
