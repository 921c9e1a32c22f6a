/*
 * Implements the main-thread queue. post() appends under the mutex and calls the wake function
 * after releasing it. run_pending() swaps the whole deque out under the lock and runs that batch
 * unlocked. close() marks the queue closed and swaps its tasks out, so they are destroyed unrun
 * when the local deque goes out of scope.
 */
#include "framework/main_queue.h"

#include <exception>

#include "base/log.h"

namespace zelmar::framework {

MainQueue::MainQueue(std::function<void()> wake) : m_wake(std::move(wake)) {}

bool MainQueue::post(Task task)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return false;
        m_tasks.push_back(std::move(task));
    }
    if (m_wake)
        m_wake();
    return true;
}

std::size_t MainQueue::run_pending()
{
    std::deque<Task> batch;
    {
        std::lock_guard lock(m_mutex);
        // The swap takes only the tasks queued so far. Tasks posted while the batch runs land in
        // the now-empty m_tasks and wait for the next call.
        batch.swap(m_tasks);
    }
    std::size_t count = 0;
    for (auto& task : batch) {
        ++count;
        try {
            task();
        } catch (const std::exception& e) {
            log::error("zelmar_desktop::framework", "main-thread task failed: {}", e.what());
        } catch (...) {
            log::error("zelmar_desktop::framework", "main-thread task failed");
        }
        // Destroy each task's captures here, on the main thread, in order.
        task = nullptr;
    }
    return count;
}

bool MainQueue::empty() const
{
    std::lock_guard lock(m_mutex);
    return m_tasks.empty();
}

void MainQueue::close()
{
    std::deque<Task> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        dropped.swap(m_tasks);
    }
    // Destroyed outside the lock: a task's captures may post (and be refused).
}

bool MainQueue::closed() const
{
    std::lock_guard lock(m_mutex);
    return m_closed;
}

}  // namespace zelmar::framework
