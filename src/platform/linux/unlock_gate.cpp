/*
 * Keeps the open round, whether the user declined, and a nudge count under one mutex. enter()
 * hands out turns, finish() settles a round and wakes every waiter, and wait() blocks on the
 * condition variable until the round settles, the nudge count moves past the one the caller took
 * with nudges(), or the call is cancelled.
 */
#include "platform/linux/unlock_gate.h"

#include <utility>

#include "platform/linux/cancellable_wait.h"

namespace zelmar::platform::secret_service {

UnlockGate::Turn UnlockGate::enter(Asking asking)
{
    std::lock_guard lock(m_mutex);
    // While a round is open every caller waits on it, even with Asking::Always, so a second prompt
    // never opens beside it.
    if (m_open)
        return {Turn::Kind::Wait, m_open};
    if (m_declined && asking == Asking::UnlessDeclined)
        return {Turn::Kind::Declined, nullptr};
    m_open = std::make_shared<Round>();
    return {Turn::Kind::Ask, m_open};
}

void UnlockGate::finish(const std::shared_ptr<Round>& round, Outcome outcome, std::string failure)
{
    {
        std::lock_guard lock(m_mutex);
        // Only the round still open is cleared, so a newer round stays open.
        if (m_open == round)
            m_open.reset();
        // A reset while the prompt was open does not undo the user's answer
        // to it: that answer came after the change.
        if (outcome == Outcome::Declined)
            m_declined = true;
        else if (outcome == Outcome::Unlocked)
            m_declined = false;
        round->m_outcome = outcome;
        round->m_failure = std::move(failure);
        round->m_settled = true;
    }
    // Notified after the lock is released; each waiter rechecks its round under the mutex.
    m_changed.notify_all();
}

void UnlockGate::reset()
{
    std::lock_guard lock(m_mutex);
    m_declined = false;
}

void UnlockGate::nudge()
{
    {
        std::lock_guard lock(m_mutex);
        ++m_nudges;
    }
    m_changed.notify_all();
}

std::uint64_t UnlockGate::nudges() const
{
    std::lock_guard lock(m_mutex);
    return m_nudges;
}

UnlockGate::Waited UnlockGate::wait(const std::shared_ptr<Round>& round, std::uint64_t seen, GCancellable* call)
{
    Waited waited = Waited::Cancelled;
    // The predicate runs under m_mutex. Settled wins when a nudge also came, and waited stays
    // Cancelled unless the predicate returned true.
    wait_unless_cancelled(m_mutex, m_changed, call, [&] {
        if (round->m_settled)
            waited = Waited::Settled;
        else if (m_nudges != seen)
            waited = Waited::Nudged;
        else
            return false;
        return true;
    });
    return waited;
}

}  // namespace zelmar::platform::secret_service
