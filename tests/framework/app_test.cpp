/*
 * Checks the framework's App on the headless backend: state registered once per type, work handed
 * to the main thread, event delivery, and the run loop with its setup hook and exit code. Tests
 * drive queued main-thread work themselves with run_pending and run_until, so they can check what
 * has and has not run at each step.
 */
#include "framework/app.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_assets.h"
#include "framework/headless/headless_backend.h"

namespace zelmar::framework {
namespace {

using headless::HeadlessBackend;

struct Site {
    std::string url;
};

Context test_context()
{
    Context context;
    context.identifier = "be.zelmar.desktop";
    context.product_name = "Zelmar";
    context.version = "0.1.0";
    context.assets = std::make_shared<fakes::FakeAssets>();
    context.manifests = framework_manifests();
    return context;
}

TEST(State, RegistersOncePerType)
{
    auto backend = std::make_shared<HeadlessBackend>();
    auto app = AppBuilder().manage(std::make_shared<Site>(Site{"https://a.example/"})).build(backend, test_context());
    ASSERT_TRUE(app) << app.error().text;
    EXPECT_EQ(app->state<Site>()->url, "https://a.example/");
    // manage on a built app refuses a type that already has state and keeps the first value.
    EXPECT_FALSE(app->manage(std::make_shared<Site>(Site{"https://b.example/"})));
    EXPECT_EQ(app->state<Site>()->url, "https://a.example/");
    // try_state gives null for an unregistered type, where state() aborts instead, as the death
    // test below shows.
    EXPECT_EQ(app->try_state<int>(), nullptr);
}

TEST(State, BuilderRefusesATypeTwice)
{
    auto backend = std::make_shared<HeadlessBackend>();
    auto app = AppBuilder()
                   .manage(std::make_shared<Site>())
                   .manage(std::make_shared<Site>())
                   .build(backend, test_context());
    ASSERT_FALSE(app);
    // The error names the type in full, anonymous namespace included, so a duplicate is easy to
    // trace.
    EXPECT_EQ(app.error().text, "state for type zelmar::framework::(anonymous namespace)::Site is managed already");
}

namespace other {
struct Zoom {};
}  // namespace other

TEST(StateDeathTest, MissingTypeAbortsNamingIt)
{
    // The threadsafe style re-runs the test binary for the death statement instead of only
    // forking, since other tests here start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto backend = std::make_shared<HeadlessBackend>();
            auto app = AppBuilder().build(backend, test_context());
            app->state<other::Zoom>();
        },
        "state\\(\\) called before manage\\(\\) for zelmar::framework::\\(anonymous namespace\\)::other::Zoom");
}

TEST(MainThread, PostAndRunOnMainFromOtherThreads)
{
    auto backend = std::make_shared<HeadlessBackend>();
    auto app = AppBuilder().build(backend, test_context());
    ASSERT_TRUE(app);
    AppHandle handle = app->handle();
    EXPECT_TRUE(handle.is_main_thread());

    std::vector<std::string> ran;
    bool inline_ran = false;
    // From the main thread run_on_main runs the work inline, while post queues it even there.
    handle.run_on_main([&] { inline_ran = true; });
    EXPECT_TRUE(inline_ran) << "run_on_main on the main thread runs at once";
    handle.post([&] { ran.push_back("posted"); });
    EXPECT_TRUE(ran.empty()) << "post always queues";

    std::atomic<int> on_main{0};
    std::thread worker([&] {
        EXPECT_FALSE(handle.is_main_thread());
        // The worker's 50 calls return without waiting, since it is joined before anything is
        // pumped; each queued closure adds 1 on the main thread and 1000 elsewhere, so a total of
        // exactly 50 shows all of them ran on main.
        for (int i = 0; i < 50; ++i)
            handle.run_on_main([&] { on_main += handle.is_main_thread() ? 1 : 1000; });
    });
    worker.join();
    backend->run_pending();
    EXPECT_EQ(ran, std::vector<std::string>{"posted"});
    EXPECT_EQ(on_main.load(), 50);
}

TEST(MainThread, CallOnMainWaitsForTheAnswer)
{
    auto backend = std::make_shared<HeadlessBackend>();
    auto app = AppBuilder().build(backend, test_context());
    AppHandle handle = app->handle();
    std::atomic<bool> finished{false};
    Result<int> answer = fail("none");
    std::thread worker([&] {
        // call_on_main blocks the worker until the main thread runs the closure, so the main
        // thread must pump with run_until before joining, or the two would wait on each other.
        answer = handle.call_on_main([&]() -> Result<int> { return handle.is_main_thread() ? 42 : -1; });
        finished = true;
    });
    ASSERT_TRUE(backend->run_until([&] { return finished.load(); }));
    worker.join();
    EXPECT_EQ(answer.value(), 42);
}

TEST(Events, ListenersRunOnTheMainThread)
{
    auto backend = std::make_shared<HeadlessBackend>();
    auto app = AppBuilder().build(backend, test_context());
    AppHandle handle = app->handle();
    std::vector<std::string> got;
    auto id = handle.listen("deep-link://new-url", [&](const std::string& payload) {
        EXPECT_TRUE(handle.is_main_thread());
        got.push_back(payload);
    });
    handle.listen("other", [&](const std::string&) { got.push_back("other"); });

    handle.emit("deep-link://new-url", R"(["be.zelmar.desktop://auth/social"])");
    // An emit on the main thread reaches listeners at once; one from another thread waits for
    // run_pending, and the "other" listener never fires for this event name.
    EXPECT_EQ(got.size(), 1u) << "emitted on the main thread: delivered at once";
    std::thread([&] { handle.emit("deep-link://new-url", "[]"); }).join();
    EXPECT_EQ(got.size(), 1u);
    backend->run_pending();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], "[]");

    handle.unlisten(id);
    handle.emit("deep-link://new-url", "[]");
    EXPECT_EQ(got.size(), 2u);
}

TEST(Run, SetupHookRunsOnceTheLoopRunsAndExitEndsIt)
{
    auto backend = std::make_shared<HeadlessBackend>();
    int setups = 0;
    auto app = AppBuilder()
                   .setup([&](AppHandle& app) {
                       ++setups;
                       // The hook runs inside run, not at build; posting the exit lets the loop
                       // start first, and run then returns the code given to exit, here 7.
                       app.post([app] { app.exit(7); });
                       return ok();
                   })
                   .build(backend, test_context());
    ASSERT_TRUE(app);
    EXPECT_EQ(setups, 0);
    EXPECT_EQ(app->run(), 7);
    EXPECT_EQ(setups, 1);
}

TEST(Run, WorkForTheMainThreadFailsOnceTheLoopHasEnded)
{
    auto backend = std::make_shared<HeadlessBackend>();
    auto app = AppBuilder().setup([](AppHandle& app) { app.exit(0); return ok(); }).build(backend, test_context());
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->create_window({.label = "main"}));
    EXPECT_EQ(app->run(), 0);
    AppHandle handle = app->handle();
    Status shown = ok();
    // Once run has returned, a window call from another thread fails with loop_stopped_text
    // instead of waiting on a loop that will not run it.
    std::thread([&] { shown = handle.window("main")->show(); }).join();
    EXPECT_EQ(shown.error().text, loop_stopped_text);
}

TEST(Run, FailingSetupHookEndsWithCodeOne)
{
    auto backend = std::make_shared<HeadlessBackend>();
    auto app = AppBuilder().setup([](AppHandle&) -> Status { return fail("no tray"); }).build(backend, test_context());
    ASSERT_TRUE(app);
    testing::internal::CaptureStderr();
    int code = app->run();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1);
    // A failing setup hook makes run print the wrapped error on stderr and return 1.
    EXPECT_EQ(err, "Failed to setup app: error encountered during setup hook: no tray\n");
}

}  // namespace
}  // namespace zelmar::framework
