/*
 * Keeps the launcher's single-instance listener and queues later starts until deliver_to supplies
 * a handler, then passes the queue to that handler in arrival order; received and deliver_to share
 * one mutex, so no start is lost or reordered during the switch.
 */
#include "platform/launcher_claim.h"

#include <utility>

namespace zelmar::platform {

LaterStartHandler LauncherClaim::handler()
{
    return [this](InstanceStart later) { received(std::move(later)); };
}

void LauncherClaim::keep(std::unique_ptr<InstanceListener> listener)
{
    m_listener = std::move(listener);
}

std::unique_ptr<InstanceListener> LauncherClaim::take_listener()
{
    // Leaves m_listener empty, so a second call returns null.
    return std::move(m_listener);
}

void LauncherClaim::received(InstanceStart later)
{
    std::lock_guard lock(m_mutex);
    if (m_handler)
        m_handler(std::move(later));
    else
        m_waiting.push_back(std::move(later));
}

// Under the lock, so that a start coming now cannot pass those that waited.
void LauncherClaim::deliver_to(LaterStartHandler handler)
{
    std::lock_guard lock(m_mutex);
    for (auto& later : m_waiting)
        handler(std::move(later));
    m_waiting.clear();
    m_handler = std::move(handler);
}

}  // namespace zelmar::platform
