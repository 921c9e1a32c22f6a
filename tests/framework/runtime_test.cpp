/*
 * Exercises the Runtime's pools through its public calls: spawn runs fire-and-forget tasks,
 * spawn_blocking hands back a future that join turns into a Result, and spawn_after runs a task
 * after a delay, on the clock or on manually advanced timers. Each test makes its own Runtime, so
 * pools and timers never carry from one test to the next. Promises carry values out of tasks so
 * the test thread can block on them.
 */
#include "framework/runtime.h"

#include <atomic>
#include <latch>
#include <stdexcept>

#include <gtest/gtest.h>

namespace zelmar::framework {
namespace {

TEST(Runtime, TaskWaitsOnBlockingJob)
{
    Runtime runtime;
    std::promise<Result<int>> answer;
    runtime.spawn([&] {
        auto job = runtime.spawn_blocking([]() -> Result<int> { return 41 + 1; });
        // join is called from inside a spawned task, so this passes only when a task may wait on a
        // blocking job without stalling. The job's own Result<int> arrives unwrapped, holding 42.
        answer.set_value(join(job));
    });
    EXPECT_EQ(answer.get_future().get().value(), 42);
}

TEST(Runtime, FailuresBecomeErrorTexts)
{
    Runtime runtime;
    auto throws = runtime.spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    // A thrown exception comes back as an error whose text is a fixed prefix followed by the
    // exception's message.
    EXPECT_EQ(join(throws).error().text, "the task failed: disk on fire");
    auto refuses = runtime.spawn_blocking([]() -> Result<int> { return fail("invalid_code"); });
    EXPECT_EQ(join(refuses).error().text, "invalid_code") << "a job's own Result is not wrapped twice";
    auto nothing = runtime.spawn_blocking([] {});
    // A job returning nothing joins to a success that converts to true.
    EXPECT_TRUE(join(nothing));

    // A throwing task is logged and the pool carries on.
    runtime.spawn([] { throw std::runtime_error("boom"); });
    std::promise<void> after;
    runtime.spawn([&] { after.set_value(); });
    after.get_future().get();
}

TEST(Runtime, BlockingPoolGrowsSoJobsCanWaitOnEachOther)
{
    // With one task thread and a cap of 16 blocking threads, the eight latch jobs can only all
    // arrive if the blocking pool grows to at least eight threads. The last check confirms that it
    // did.
    Runtime runtime(RuntimeOptions{.task_threads = 1, .blocking_threads_max = 16});
    // Eight jobs that only finish once all eight run at once.
    std::latch all_running(8);
    std::vector<std::future<void>> jobs;
    for (int i = 0; i < 8; ++i)
        jobs.push_back(runtime.spawn_blocking([&] { all_running.arrive_and_wait(); }));
    for (auto& job : jobs)
        EXPECT_TRUE(join(job));
    EXPECT_GE(runtime.blocking_threads(), 8u);
}

TEST(Runtime, TimerRunsLater)
{
    Runtime runtime;
    auto start = std::chrono::steady_clock::now();
    std::promise<std::chrono::steady_clock::duration> ran;
    runtime.spawn_after(std::chrono::milliseconds(30), [&] { ran.set_value(std::chrono::steady_clock::now() - start); });
    // Only a lower bound is checked, because a busy machine may fire the timer late.
    EXPECT_GE(ran.get_future().get(), std::chrono::milliseconds(30));
}

TEST(Runtime, ManualTimersMoveOnlyWhenTold)
{
    // With manual_timers, spawn_after waits for advance_timers and does not follow the clock.
    Runtime runtime(RuntimeOptions{.manual_timers = true});
    std::atomic<int> ran{0};
    std::promise<void> second;
    runtime.spawn_after(std::chrono::milliseconds(600), [&] { ++ran; });
    runtime.spawn_after(std::chrono::seconds(10), [&] {
        ++ran;
        second.set_value();
    });
    // 599 ms is one short of the first timer's 600 ms, so neither timer fires. The 20 ms sleep
    // gives a wrongly fired task time to show up in the counter.
    runtime.advance_timers(std::chrono::milliseconds(599));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ran.load(), 0);
    // This moves past both deadlines, so both tasks fire.
    runtime.advance_timers(std::chrono::seconds(10));
    second.get_future().wait();
    // The first was queued before the second.
    for (int i = 0; i < 100 && ran.load() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ran.load(), 2);
}

TEST(Runtime, ShutdownCancelsQueuedJobs)
{
    std::future<int> queued;
    std::promise<void> release;
    {
        // A single blocking thread, held by the busy job, leaves the second job waiting in the
        // queue when shutdown starts.
        Runtime runtime(RuntimeOptions{.blocking_threads_max = 1, .shutdown_grace = std::chrono::seconds(5)});
        auto release_future = release.get_future().share();
        std::promise<void> started;
        auto busy = runtime.spawn_blocking([release_future, &started] {
            started.set_value();
            release_future.wait();
        });
        started.get_future().wait();
        queued = runtime.spawn_blocking([] { return 1; });
        // Another thread lets the busy job go after 20 ms, by which time shutdown is already
        // waiting on it within its 5 s grace.
        std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            release.set_value();
        }).detach();
        runtime.shutdown();
        EXPECT_TRUE(join(busy));
    }
    // The queued job's future outlives the runtime and holds the cancellation error instead of a
    // value.
    EXPECT_EQ(join(queued).error().text, task_cancelled_text);
}

}  // namespace
}  // namespace zelmar::framework
