#include "platform/linux/unlock_gate.h"

namespace zelmar::platform::secret_service {

UnlockGate::Round::Round() : m_settled(g_cancellable_new()) {}

UnlockGate::Round::~Round()
{
    g_object_unref(m_settled);
}

UnlockGate::Outcome UnlockGate::Round::outcome() const
{
    std::lock_guard lock(m_mutex);
    return m_outcome;
}

UnlockGate::Turn UnlockGate::enter()
{
    std::lock_guard lock(m_mutex);
    if (m_open)
        return {Turn::Kind::Wait, m_open};
    if (m_declined)
        return {Turn::Kind::Declined, nullptr};
    m_open = std::make_shared<Round>();
    return {Turn::Kind::Ask, m_open};
}

void UnlockGate::finish(const std::shared_ptr<Round>& round, Outcome outcome)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_open == round)
            m_open.reset();
        // A reset while the prompt was open does not undo the user's answer
        // to it: that answer came after the change.
        if (outcome == Outcome::Declined)
            m_declined = true;
        else if (outcome == Outcome::Unlocked)
            m_declined = false;
    }
    {
        std::lock_guard lock(round->m_mutex);
        round->m_outcome = outcome;
    }
    g_cancellable_cancel(round->m_settled);
}

void UnlockGate::reset()
{
    std::lock_guard lock(m_mutex);
    m_declined = false;
}

}  // namespace zelmar::platform::secret_service
