#include "framework/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"

namespace zelmar::framework {

namespace {

constexpr std::string_view log_target = "zelmar_desktop::framework::runtime";

void run_logged(Task& task)
{
    try {
        task();
    } catch (const std::exception& e) {
        log::error(log_target, "task failed: {}", e.what());
    } catch (...) {
        log::error(log_target, "task failed");
    }
}

}  // namespace

std::string task_failed_text(const std::exception& e)
{
    return fmt::format("the task failed: {}", e.what());
}

// Shared by the runtime and its threads, so that a thread left running after
// shutdown still has valid state to finish with.
struct Runtime::Pools {
    RuntimeOptions options;
    std::mutex mutex;
    std::condition_variable work;      // task threads wait here
    std::condition_variable finished;  // shutdown waits here
    bool stopping = false;
    std::size_t live_threads = 0;

    std::deque<Task> tasks;

    std::deque<Task> jobs;
    std::condition_variable job_ready;  // blocking threads wait here
    std::size_t blocking_threads = 0;
    std::size_t blocking_idle = 0;

    std::multimap<std::chrono::steady_clock::time_point, Task> timers;
    std::condition_variable timer_changed;
    std::chrono::steady_clock::time_point manual_now{};

    // Every thread started and not joined yet, and those of them that have
    // left their loop. A thread that has left is joined (by the next thread
    // start, or by shutdown), so that its end, the release of what libraries
    // keep per thread included, is over before shutdown returns.
    std::list<std::thread> threads;
    std::vector<std::thread::id> exited;

    std::chrono::steady_clock::time_point now() const
    {
        return options.manual_timers ? manual_now : std::chrono::steady_clock::now();
    }
};

namespace {

// Called by a thread of the runtime as the last thing of its loop, with the
// lock held.
template <class P>
void thread_leaves(P& p)
{
    p.exited.push_back(std::this_thread::get_id());
    --p.live_threads;
    p.finished.notify_all();
}

}  // namespace

// Joins the threads that have left their loop, with the lock held; they have
// nothing left to do but end, so the wait is short.
void Runtime::reap_exited(Pools& p)
{
    for (auto it = p.threads.begin(); it != p.threads.end();) {
        auto gone = std::find(p.exited.begin(), p.exited.end(), it->get_id());
        if (gone == p.exited.end()) {
            ++it;
            continue;
        }
        p.exited.erase(gone);
        it->join();
        it = p.threads.erase(it);
    }
}

Runtime::Runtime(RuntimeOptions options) : m_pools(std::make_shared<Pools>())
{
    m_pools->options = options;
    auto& pools = *m_pools;
    std::lock_guard lock(pools.mutex);
    for (std::size_t i = 0; i < std::max<std::size_t>(options.task_threads, 1); ++i) {
        ++pools.live_threads;
        pools.threads.emplace_back([p = m_pools] {
            std::unique_lock lock(p->mutex);
            for (;;) {
                p->work.wait(lock, [&] { return p->stopping || !p->tasks.empty(); });
                if (p->stopping)
                    break;
                Task task = std::move(p->tasks.front());
                p->tasks.pop_front();
                lock.unlock();
                run_logged(task);
                task = nullptr;
                lock.lock();
            }
            thread_leaves(*p);
        });
    }
    ++pools.live_threads;
    pools.threads.emplace_back([p = m_pools] {
        std::unique_lock lock(p->mutex);
        while (!p->stopping) {
            if (p->timers.empty()) {
                p->timer_changed.wait(lock);
                continue;
            }
            auto due = p->timers.begin()->first;
            if (p->now() < due) {
                if (p->options.manual_timers)
                    p->timer_changed.wait(lock);
                else
                    p->timer_changed.wait_until(lock, due);
                continue;
            }
            auto node = p->timers.extract(p->timers.begin());
            p->tasks.push_back(std::move(node.mapped()));
            p->work.notify_one();
        }
        thread_leaves(*p);
    });
}

Runtime::~Runtime()
{
    shutdown();
}

void Runtime::spawn(Task task)
{
    std::lock_guard lock(m_pools->mutex);
    if (m_pools->stopping)
        return;
    m_pools->tasks.push_back(std::move(task));
    m_pools->work.notify_one();
}

void Runtime::spawn_after(std::chrono::milliseconds delay, Task task)
{
    std::lock_guard lock(m_pools->mutex);
    if (m_pools->stopping)
        return;
    m_pools->timers.emplace(m_pools->now() + delay, std::move(task));
    m_pools->timer_changed.notify_all();
}

std::chrono::steady_clock::time_point Runtime::now() const
{
    std::lock_guard lock(m_pools->mutex);
    return m_pools->now();
}

void Runtime::advance_timers(std::chrono::milliseconds by)
{
    std::lock_guard lock(m_pools->mutex);
    m_pools->manual_now += by;
    // Due timers go to the task queue here, so that they have started
    // queueing when this returns.
    while (!m_pools->timers.empty() && m_pools->timers.begin()->first <= m_pools->manual_now) {
        auto node = m_pools->timers.extract(m_pools->timers.begin());
        m_pools->tasks.push_back(std::move(node.mapped()));
        m_pools->work.notify_one();
    }
}

void Runtime::submit_blocking(Task job)
{
    auto& p = *m_pools;
    std::lock_guard lock(p.mutex);
    if (p.stopping)
        return;  // the job's promise is dropped with it: task_cancelled_text
    p.jobs.push_back(std::move(job));
    p.job_ready.notify_one();
    // Each idle thread takes one queued job; a job beyond them gets a thread.
    if (p.jobs.size() <= p.blocking_idle)
        return;
    if (p.blocking_threads >= p.options.blocking_threads_max)
        return;  // a busy thread takes it when it is done
    ++p.blocking_threads;
    ++p.live_threads;
    reap_exited(p);
    p.threads.emplace_back([pools = m_pools] {
        auto& p = *pools;
        std::unique_lock lock(p.mutex);
        for (;;) {
            ++p.blocking_idle;
            bool woke = p.job_ready.wait_for(lock, p.options.blocking_idle,
                                        [&] { return p.stopping || !p.jobs.empty(); });
            --p.blocking_idle;
            if (p.stopping || !woke)
                break;
            Task job = std::move(p.jobs.front());
            p.jobs.pop_front();
            lock.unlock();
            run_logged(job);
            job = nullptr;
            lock.lock();
        }
        --p.blocking_threads;
        thread_leaves(p);
    });
}

void Runtime::shutdown()
{
    auto& p = *m_pools;
    std::deque<Task> dropped_tasks;
    std::deque<Task> dropped_jobs;
    std::multimap<std::chrono::steady_clock::time_point, Task> dropped_timers;
    {
        std::unique_lock lock(p.mutex);
        if (p.stopping)
            return;
        p.stopping = true;
        dropped_tasks.swap(p.tasks);
        dropped_jobs.swap(p.jobs);
        dropped_timers.swap(p.timers);
        p.work.notify_all();
        p.job_ready.notify_all();
        p.timer_changed.notify_all();
    }
    // Dropped work is destroyed outside the lock: its captures may be
    // anything, including handles whose destruction posts elsewhere.
    dropped_tasks.clear();
    dropped_jobs.clear();
    dropped_timers.clear();

    std::unique_lock lock(p.mutex);
    if (!p.finished.wait_for(lock, p.options.shutdown_grace, [&] { return p.live_threads == 0; }))
        log::warn(log_target, "runtime stopped with {} thread(s) still busy", p.live_threads);
    // The threads that have left are joined; those still busy are left to
    // end with the process.
    std::list<std::thread> all;
    all.swap(p.threads);
    std::vector<std::thread::id> exited;
    exited.swap(p.exited);
    lock.unlock();
    for (auto& thread : all) {
        if (thread.get_id() != std::this_thread::get_id() &&
            std::find(exited.begin(), exited.end(), thread.get_id()) != exited.end())
            thread.join();
        else
            thread.detach();
    }
}

std::size_t Runtime::blocking_threads() const
{
    std::lock_guard lock(m_pools->mutex);
    return m_pools->blocking_threads;
}

}  // namespace zelmar::framework
