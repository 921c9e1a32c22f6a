#pragma once

// A clock whose time moves only when the test says. Sleeps record their
// duration and block until advance() has moved the time past their end, or
// until their stop is requested; with auto_advance, a sleep moves the time
// itself and returns at once (a retry schedule run on the test's thread).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/clock.h"

namespace zelmar::testing {

class ManualClock final : public Clock {
public:
    explicit ManualClock(bool auto_advance = false) : m_auto_advance(auto_advance) {}

    std::chrono::steady_clock::time_point now() const override
    {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    std::chrono::system_clock::time_point wall_now() const override
    {
        std::lock_guard lock(m_mutex);
        return m_wall;
    }

    bool sleep_for(Duration duration, std::stop_token stop) override
    {
        std::unique_lock lock(m_mutex);
        m_sleeps.push_back(duration);
        if (stop.stop_requested())
            return false;
        if (m_auto_advance) {
            if (duration > Duration::zero())
                move(duration);
            return true;
        }
        const auto end = m_now + duration;
        ++m_sleeping;
        m_changed.notify_all();
        const bool slept = m_changed.wait(lock, stop, [&] { return m_now >= end; });
        --m_sleeping;
        m_changed.notify_all();
        return slept;
    }

    // Moves both clocks on and wakes the sleeps that have ended.
    void advance(Duration duration)
    {
        std::lock_guard lock(m_mutex);
        move(duration);
        m_changed.notify_all();
    }

    // Sets the wall clock alone (a clock put back or forward by the user).
    void set_wall(std::chrono::system_clock::time_point wall)
    {
        std::lock_guard lock(m_mutex);
        m_wall = wall;
    }

    // Waits (really, up to the limit) until this many sleeps have started
    // in all, so that a test knows a thread has reached its wait.
    bool wait_for_sleeps(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_sleeps.size() >= count; });
    }

    // The same for sleeps of one duration, when other threads sleep on the
    // clock too.
    bool wait_for_sleeps_of(Duration duration, std::size_t count,
                            std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return count_of(duration) >= count; });
    }
    std::size_t sleeps_of(Duration duration) const
    {
        std::lock_guard lock(m_mutex);
        return count_of(duration);
    }

    // Every sleep asked for so far, in order.
    std::vector<Duration> sleeps() const
    {
        std::lock_guard lock(m_mutex);
        return m_sleeps;
    }
    // The sleeps blocked right now.
    int sleeping() const
    {
        std::lock_guard lock(m_mutex);
        return m_sleeping;
    }

private:
    std::size_t count_of(Duration duration) const
    {
        return static_cast<std::size_t>(std::count(m_sleeps.begin(), m_sleeps.end(), duration));
    }

    void move(Duration duration)
    {
        m_now += duration;
        m_wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
    }

    mutable std::mutex m_mutex;
    std::condition_variable_any m_changed;
    bool m_auto_advance;
    std::chrono::steady_clock::time_point m_now{std::chrono::hours(1000)};
    std::chrono::system_clock::time_point m_wall{std::chrono::sys_days{std::chrono::year{2026} / 12 / 1}};
    std::vector<Duration> m_sleeps;
    int m_sleeping = 0;
};

}  // namespace zelmar::testing
