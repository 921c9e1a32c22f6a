#pragma once

// The queue of work for the main thread. Any thread may post; the backend's
// loop drains it on the main thread after each wake-up. Once closed (the loop
// has ended or the application is going away) posts are refused and queued
// work is dropped unrun, which releases whatever a waiting thread waits on.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace zelmar::framework {

using Task = std::move_only_function<void()>;

class MainQueue {
public:
    // wake is called after each accepted post, from the posting thread, and
    // must make the loop call run_pending() soon.
    explicit MainQueue(std::function<void()> wake);

    // False when the queue is closed; the task is then dropped.
    bool post(Task task);

    // Runs the tasks queued before the call (not those they post themselves,
    // so a task that re-posts cannot starve the loop); the number run.
    // Main thread only. A task that throws is logged and the others still run.
    std::size_t run_pending();

    bool empty() const;

    // Refuses further posts and destroys the queued tasks unrun.
    void close();
    bool closed() const;

private:
    std::function<void()> m_wake;
    mutable std::mutex m_mutex;
    std::deque<Task> m_tasks;
    bool m_closed = false;
};

}  // namespace zelmar::framework
