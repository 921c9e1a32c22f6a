/*
 * Tracks whether an outside value is known, so callers can wait for a pending read. expect() marks
 * a read as due, begin_read and end_read bracket it, and settle() marks the value known without
 * one. Once known, it stays known.
 */
#include "base/awaited_answer.h"

namespace zelmar {

void AwaitedAnswer::expect()
{
    std::lock_guard lock(m_mutex);
    m_due = true;
}

void AwaitedAnswer::begin_read()
{
    std::lock_guard lock(m_mutex);
    ++m_reading;
    m_due = false;
}

void AwaitedAnswer::end_read(bool answered)
{
    std::lock_guard lock(m_mutex);
    --m_reading;
    m_known = m_known || answered;
    m_changed.notify_all();
}

void AwaitedAnswer::settle()
{
    std::lock_guard lock(m_mutex);
    m_known = true;
    m_changed.notify_all();
}

bool AwaitedAnswer::known() const
{
    std::lock_guard lock(m_mutex);
    return m_known;
}

bool AwaitedAnswer::wait_for(std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    // Wakes once the value is known, or once no read is due or running.
    m_changed.wait_for(lock, limit, [&] { return m_known || (!m_due && m_reading == 0); });
    return m_known;
}

bool AwaitedAnswer::wait_until_known(std::stop_token stop) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait(lock, stop, [&] { return m_known; });
}

}  // namespace zelmar
