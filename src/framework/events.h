#pragma once

// The application's event bus: named events with a JSON payload text.
// Listeners run on the main thread; an event emitted on the main thread
// reaches its listeners before emit returns, one emitted elsewhere is queued.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/main_queue.h"

namespace zelmar::framework {

using EventId = std::uint64_t;
using EventListener = std::function<void(const std::string& payload)>;

class EventBus {
public:
    EventBus(MainQueue& queue, std::function<bool()> on_main_thread);

    EventId listen(std::string name, EventListener listener);
    void unlisten(EventId id);

    // payload is a JSON text, passed on unchanged.
    void emit(std::string_view name, std::string payload);

    void clear();

private:
    void deliver(const std::string& name, const std::string& payload);

    struct Entry {
        std::string name;
        std::shared_ptr<EventListener> listener;
    };

    MainQueue& m_queue;
    std::function<bool()> m_on_main_thread;
    mutable std::mutex m_mutex;
    EventId m_next_id = 1;
    std::map<EventId, Entry> m_listeners;
};

}  // namespace zelmar::framework
