#pragma once

// The asynchronous runtime: a small pool of task threads for work that mostly
// waits (a page command's task), a blocking pool that grows as needed for work
// that holds a thread (disk, credential store, network), and a timer.
// The main thread never waits on either; a task may wait on a blocking job.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/result.h"
#include "framework/main_queue.h"

namespace zelmar::framework {

struct RuntimeOptions {
    std::size_t task_threads = 4;
    // The blocking pool starts a thread whenever every thread is busy, up to
    // this many; past it, jobs wait their turn.
    std::size_t blocking_threads_max = 64;
    // A blocking thread idle this long ends.
    std::chrono::milliseconds blocking_idle = std::chrono::seconds(10);
    // How long shutdown waits for running work before it leaves the threads
    // to end with the process.
    std::chrono::milliseconds shutdown_grace = std::chrono::seconds(2);
    // For tests: spawn_after's time moves only with advance_timers(), so a
    // test of a time-out or a delay never waits for it.
    bool manual_timers = false;
};

// The texts a failed job reports.
std::string task_failed_text(const std::exception& e);
inline constexpr std::string_view task_cancelled_text = "the task was cancelled";

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs task on a task thread. A task that throws is logged; it cannot
    // answer anyone, so a command task answers its page before it can throw
    // (Responder does that when it is dropped unanswered).
    void spawn(Task task);

    // Runs task on a task thread once delay has passed.
    void spawn_after(std::chrono::milliseconds delay, Task task);

    // With manual_timers: moves the timers' time on, starting every task that
    // has come due (on the task threads, as usual).
    void advance_timers(std::chrono::milliseconds by);

    // The timers' time: the steady clock, or with manual_timers the time
    // that advance_timers has moved on. Any thread.
    std::chrono::steady_clock::time_point now() const;

    // Runs job on the blocking pool. The future holds its value, or the
    // exception it threw; take it with join().
    template <class F>
    auto spawn_blocking(F job) -> std::future<std::invoke_result_t<F&>>
    {
        using R = std::invoke_result_t<F&>;
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        submit_blocking([promise, job = std::move(job)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    job();
                    promise->set_value();
                } else {
                    promise->set_value(job());
                }
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        return future;
    }

    // Refuses new work, drops queued work (its futures report
    // task_cancelled_text) and waits up to the grace time for running work.
    void shutdown();

    // For tests and diagnostics.
    std::size_t blocking_threads() const;

private:
    struct Pools;
    void submit_blocking(Task job);
    static void reap_exited(Pools& pools);
    std::shared_ptr<Pools> m_pools;
};

namespace detail {
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <class T>
struct Joined {
    using type = Result<T>;
};
template <class T>
struct Joined<Result<T>> {
    using type = Result<T>;
};
}  // namespace detail

// Waits for a job and gives its value as a Result: an exception becomes
// task_failed_text, a job dropped unrun task_cancelled_text. A job that
// itself returns a Result is not wrapped twice.
template <class T>
typename detail::Joined<T>::type join(std::future<T>& future)
{
    try {
        if constexpr (std::is_void_v<T>) {
            future.get();
            return {};
        } else {
            return future.get();
        }
    } catch (const std::future_error&) {
        return fail(std::string(task_cancelled_text));
    } catch (const std::exception& e) {
        return fail(task_failed_text(e));
    } catch (...) {
        return fail("the task failed");
    }
}

template <class T>
typename detail::Joined<T>::type join(std::future<T>&& future)
{
    return join(future);
}

}  // namespace zelmar::framework
