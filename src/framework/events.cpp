/*
 * Keeps listeners under a mutex, keyed by ids that only grow, and delivers events to every
 * listener of the matching name. emit runs the delivery at once on the main thread; elsewhere it
 * posts the delivery to the main queue. The posted task captures this, so the bus must outlive
 * every task still queued.
 */
#include "framework/events.h"

#include <memory>

namespace zelmar::framework {

EventBus::EventBus(MainQueue& queue, std::function<bool()> on_main_thread)
    : m_queue(queue), m_on_main_thread(std::move(on_main_thread))
{
}

EventId EventBus::listen(std::string name, EventListener listener)
{
    std::lock_guard lock(m_mutex);
    // Ids start at 1 and are never reused, so a stale id passed to unlisten finds nothing and
    // returns.
    EventId id = m_next_id++;
    m_listeners.emplace(id, Entry{std::move(name), std::make_shared<EventListener>(std::move(listener))});
    return id;
}

void EventBus::unlisten(EventId id)
{
    // Declared before the lock, so the listener is destroyed only after the mutex is unlocked,
    // even when its captured state runs code of its own.
    std::shared_ptr<EventListener> dropped;
    std::lock_guard lock(m_mutex);
    auto it = m_listeners.find(id);
    if (it == m_listeners.end())
        return;
    dropped = std::move(it->second.listener);
    m_listeners.erase(it);
}

void EventBus::emit(std::string_view name, std::string payload)
{
    if (m_on_main_thread()) {
        deliver(std::string(name), payload);
        return;
    }
    // The name is copied into the task because the string_view need not outlive this call.
    m_queue.post([this, name = std::string(name), payload = std::move(payload)] { deliver(name, payload); });
}

void EventBus::deliver(const std::string& name, const std::string& payload)
{
    // A snapshot: listeners may listen, unlisten or emit while they run.
    std::vector<std::shared_ptr<EventListener>> targets;
    {
        std::lock_guard lock(m_mutex);
        for (auto& [id, entry] : m_listeners)
            if (entry.name == name)
                targets.push_back(entry.listener);
    }
    // Listeners run with the mutex unlocked. A listener removed during this delivery still runs
    // this time, kept alive by its shared_ptr.
    for (auto& listener : targets)
        (*listener)(payload);
}

void EventBus::clear()
{
    // Same reason as in unlisten: the swapped-out listeners are destroyed after the lock is
    // released.
    std::map<EventId, Entry> dropped;
    std::lock_guard lock(m_mutex);
    dropped.swap(m_listeners);
}

}  // namespace zelmar::framework
