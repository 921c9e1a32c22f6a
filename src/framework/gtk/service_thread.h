#pragma once

// A thread of a plug-in service with a GLib main context of its own: the
// service's D-Bus signals are dispatched there (its proxies are made there),
// and its answers to the program run there, never on the main thread.

#include <functional>
#include <thread>

#include <glib.h>

namespace zelmar::framework::gtk {

class ServiceThread {
public:
    explicit ServiceThread(const char* name);
    // Ends the loop after the work queued before; then joins.
    ~ServiceThread();
    ServiceThread(const ServiceThread&) = delete;
    ServiceThread& operator=(const ServiceThread&) = delete;

    // Runs fn on the thread, later; from any thread.
    void post(std::function<void()> fn);
    // Runs fn on the thread and waits for it; on the thread itself, at once.
    void run(const std::function<void()>& fn);
    bool on_thread() const { return std::this_thread::get_id() == m_thread.get_id(); }
    GMainContext* context() const { return m_context; }

private:
    GMainContext* m_context;
    GMainLoop* m_loop;
    std::thread m_thread;
};

}  // namespace zelmar::framework::gtk
