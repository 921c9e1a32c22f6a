/*
 * Tests the window layer of the framework against a headless backend that records what each window
 * view receives. The tests use that backend to raise engine-side events: close requests,
 * navigations, title changes, popups, load failures and captures. They then check how windows,
 * hooks and the app's registry react. Each test builds its App through Fixture, which gives the
 * same HeadlessBackend to the App and to the checks. f.backend->window(label) returns the recorded
 * view, or nullptr once the view is destroyed. The cross-thread test pumps the backend with
 * run_until on the main thread while a worker thread waits for each answer.
 */
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_assets.h"
#include "framework/app.h"
#include "framework/headless/headless_backend.h"

namespace zelmar::framework {
namespace {

using headless::HeadlessBackend;

// Every Fixture builds with this Context: a FakeAssets object for the assets and the framework's
// own manifests.
Context test_context()
{
    Context context;
    context.assets = std::make_shared<fakes::FakeAssets>();
    context.manifests = framework_manifests();
    return context;
}

// The builder is taken by value, so a test can pass in one that already has hooks. A failed build
// is reported with its error text.
struct Fixture {
    explicit Fixture(AppBuilder builder = {})
    {
        auto built = builder.build(backend, test_context());
        EXPECT_TRUE(built) << built.error().text;
        app.emplace(std::move(*built));
    }
    // The default member initializer creates the backend before the constructor body calls build,
    // so build can use it. Because backend is declared before app, it is destroyed after the App.
    std::shared_ptr<HeadlessBackend> backend = std::make_shared<HeadlessBackend>();
    // std::optional lets the App be emplaced from the build result inside the constructor body.
    std::optional<App> app;
};

TEST(Windows, CreateShowsAfterPluginsAndCarriesTheScripts)
{
    Fixture f;
    auto window = f.app->create_window({.label = "main",
                                        .url = WindowUrl::app("index.html"),
                                        .title = "Zelmar",
                                        .inner_size = {1280, 820},
                                        .min_inner_size = Size{375, 600},
                                        .visible = true,
                                        .init_script = "window.appScript = 1;"});
    ASSERT_TRUE(window) << window.error().text;
    auto* view = f.backend->window("main");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->current_url, "zelmar://app.zelmar.invalid/index.html");
    EXPECT_TRUE(view->visible);
    EXPECT_EQ(view->size, (Size{1280, 820}));
    EXPECT_EQ(view->min_inner_size, (Size{375, 600}));
    // Each view gets a 64-character secret. The last line of the test checks that a second view
    // gets a different one.
    EXPECT_EQ(view->secret().size(), 64u);
    // The injected script holds the framework's code first and the spec's init_script after it.
    // Comparing the two find positions proves that order, not just that both pieces are present.
    auto framework_part = view->init_script.find("function invoke(");
    auto app_part = view->init_script.find("window.appScript = 1;");
    ASSERT_NE(framework_part, std::string::npos);
    ASSERT_NE(app_part, std::string::npos);
    EXPECT_LT(framework_part, app_part) << "the framework's invoke is there before the app's script";

    // A duplicate label and an empty label are each refused with a fixed error text.
    EXPECT_EQ(f.app->create_window({.label = "main"}).error().text, "a window with the label main exists already");
    EXPECT_EQ(f.app->create_window({.label = ""}).error().text, "a window needs a label");

    // An external URL with visible = false still creates a view; that view just stays hidden.
    auto hidden = f.app->create_window({.label = "w1", .url = WindowUrl::external("https://site.example/"), .visible = false});
    ASSERT_TRUE(hidden);
    EXPECT_FALSE(f.backend->window("w1")->visible);
    EXPECT_NE(f.backend->window("w1")->secret(), view->secret()) << "one secret per view";
}

TEST(Windows, OperationsFromAnotherThreadAreCarriedToMain)
{
    Fixture f;
    ASSERT_TRUE(f.app->create_window({.label = "main", .visible = false}));
    AppHandle handle = f.app->handle();
    std::atomic<bool> done{false};
    // Starts as a failure, so value() at the end succeeds only if the worker really stored the
    // answer of is_visible.
    Result<bool> visible = fail("none");
    // Each call on the handle returns its answer inside the worker. The main thread therefore has
    // to keep the backend turning until done is set.
    std::thread worker([&] {
        auto window = handle.window("main");
        ASSERT_TRUE(window);
        EXPECT_TRUE(window->show());
        EXPECT_TRUE(window->set_title("Agenda"));
        visible = window->is_visible();
        auto created = handle.create_window({.label = "w1"});
        EXPECT_TRUE(created) << (created ? "" : created.error().text);
        done = true;
    });
    // The worker's show, set_title, is_visible and create_window calls are carried out here, on
    // the main thread, while run_until pumps the backend.
    ASSERT_TRUE(f.backend->run_until([&] { return done.load(); }));
    // Joined only after the loop, so visible is not read while the worker may still be writing it.
    worker.join();
    EXPECT_TRUE(visible.value());
    EXPECT_EQ(f.backend->window("main")->window_title, "Agenda");
    EXPECT_NE(f.backend->window("w1"), nullptr);
}

TEST(Windows, CloseRequestsCanBePreventedAndDestroyedWindowsAreForgotten)
{
    std::vector<std::string> events;
    // The handler keeps "main" open by preventing its close and hiding it instead. It lets every
    // other window close, and checks that a destroyed window has already left the registry.
    Fixture f(std::move(AppBuilder().on_window_event([&](const Window& window, WindowEvent& event) {
        if (event.kind == WindowEvent::Kind::CloseRequested) {
            events.push_back("close " + window.label());
            if (window.label() == "main") {
                event.prevent_close();
                EXPECT_TRUE(window.hide());
            }
        }
        if (event.kind == WindowEvent::Kind::Destroyed) {
            events.push_back("destroyed " + window.label());
            EXPECT_FALSE(window.app().window(window.label())) << "gone from the registry before the event";
        }
    })));
    auto main = f.app->create_window({.label = "main"});
    auto extra = f.app->create_window({.label = "w1"});
    ASSERT_TRUE(main && extra);

    // A close asked for by the engine answers false when the handler prevents it.
    EXPECT_FALSE(f.backend->window("main")->request_close());
    EXPECT_FALSE(f.backend->window("main")->visible);
    // close() from the app also goes through the handler. That is why "close main" is recorded
    // twice and this close answers false.
    EXPECT_EQ(main->close().value(), false);

    // Nothing prevents w1's close, so close answers true and the view is destroyed. The app
    // forgets the label, and later calls on the old handle fail with the closed-window text.
    EXPECT_EQ(extra->close().value(), true);
    EXPECT_EQ(f.backend->window("w1"), nullptr);
    EXPECT_FALSE(f.app->window("w1"));
    EXPECT_EQ(extra->show().error().text, "window w1 is closed");
    // Destroyed follows CloseRequested only for w1. The prevented main window gets no Destroyed
    // event.
    EXPECT_EQ(events, (std::vector<std::string>{"close main", "close main", "close w1", "destroyed w1"}));
    // Runs whatever the backend still has queued before the freed label is used again.
    f.backend->run_pending();

    // The label may be used again once its window is gone.
    EXPECT_TRUE(f.app->create_window({.label = "w1"}));
}

TEST(Windows, HooksSeeTheEngineEvents)
{
    Fixture f;
    std::vector<std::string> seen;
    WindowHooks hooks;
    hooks.on_navigation = [&](const Window&, const NavigationRequest& request) {
        // main_frame is optional, and a missing value is treated as not the main frame.
        seen.push_back("nav " + request.url + (request.main_frame.value_or(false) ? " main" : ""));
        return request.url.starts_with("https://site.example/");
    };
    hooks.on_title_changed = [&](const Window& window, const std::string& title) {
        seen.push_back("title " + title);
        EXPECT_TRUE(window.set_title(title));
    };
    hooks.on_new_window = [&](const Window& opener, const NewWindowRequest& request) -> std::optional<Window> {
        seen.push_back("popup " + request.url);
        auto popup = opener.app().create_window(
            {.label = "w9", .url = WindowUrl::external("about:blank"), .inner_size = request.size.value_or(Size{1, 1}),
             .opener = opener.label()});
        // The label of the window returned here is what request_new_window answers, "w9" below.
        return popup ? std::optional<Window>(*popup) : std::nullopt;
    };
    hooks.on_load_failed = [&](const Window&, const LoadFailure& failure) {
        // The cause is printed as its integer value, so the expected strings below hold the enum's
        // numbers for CannotConnect and Timeout.
        seen.push_back(fmt::format("failed {} {}", failure.url, static_cast<int>(failure.cause)));
        // Returning true marks the failure as handled: CannotConnect answers true, Timeout answers
        // false.
        return failure.cause == LoadFailureCause::CannotConnect;
    };
    ASSERT_TRUE(f.app->create_window({.label = "main", .url = WindowUrl::external("https://site.example/"), .hooks = hooks}));
    auto* view = f.backend->window("main");
    EXPECT_TRUE(view->navigate_as_page("https://site.example/agenda"));
    EXPECT_FALSE(view->navigate_as_page("https://evil.example/"));
    EXPECT_EQ(view->current_url, "https://site.example/agenda");
    view->document_title("Agenda");
    EXPECT_EQ(view->window_title, "Agenda");
    auto popup = view->request_new_window({.url = "https://site.example/print", .size = Size{400, 300}});
    EXPECT_EQ(popup, "w9");
    EXPECT_EQ(f.backend->window("w9")->opener, view);
    EXPECT_EQ(f.backend->window("w9")->size, (Size{400, 300}));
    EXPECT_TRUE(view->load_failed("https://site.example/", LoadFailureCause::CannotConnect)) << "taken in hand";
    EXPECT_FALSE(view->load_failed("https://site.example/", LoadFailureCause::Timeout));
    EXPECT_EQ(seen, (std::vector<std::string>{"nav https://site.example/agenda main", "nav https://evil.example/ main",
                                              "title Agenda", "popup https://site.example/print",
                                              "failed https://site.example/ 12", "failed https://site.example/ 7"}));
}

TEST(Windows, AFailingHookIsContained)
{
    Fixture f;
    WindowHooks hooks;
    // Both hooks throw. The throw from the navigation hook is taken as a refusal. The throw from
    // the title hook is swallowed, and the view still answers a close request afterwards.
    hooks.on_navigation = [](const Window&, const NavigationRequest&) -> bool { throw std::runtime_error("bug"); };
    hooks.on_title_changed = [](const Window&, const std::string&) { throw std::runtime_error("bug"); };
    ASSERT_TRUE(f.app->create_window({.label = "main", .hooks = hooks}));
    auto* view = f.backend->window("main");
    EXPECT_FALSE(view->navigate_as_page("https://site.example/")) << "a failed policy blocks";
    view->document_title("x");
    EXPECT_TRUE(view->request_close());
}

TEST(Windows, CaptureAnswersOnceOrReportsItWasDropped)
{
    Fixture f;
    auto window = f.app->create_window({.label = "main"});
    ASSERT_TRUE(window);
    auto* view = f.backend->window("main");

    auto answered = window->capture();
    // A zero wait that reports ready shows that the default capture mode answers before capture()
    // returns.
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(answered.get().value(), (Bytes{0x89, 'P', 'N', 'G'}));

    view->capture_mode = headless::HeadlessWindow::CaptureMode::Drop;
    auto dropped = window->capture();
    // In Drop mode the view lets go of the capture without answering. The future then throws
    // std::future_error instead of hanging.
    EXPECT_THROW(dropped.get(), std::future_error);

    // In Hold mode the answer callback is kept in held_captures. Calling it later with a failure
    // delivers that error through the future.
    view->capture_mode = headless::HeadlessWindow::CaptureMode::Hold;
    auto held = window->capture();
    EXPECT_EQ(held.wait_for(std::chrono::milliseconds(1)), std::future_status::timeout);
    ASSERT_EQ(view->held_captures.size(), 1u);
    view->held_captures[0](fail("capture failed"));
    EXPECT_EQ(held.get().error().text, "capture failed");
}

TEST(Windows, AnIconOfItsOwnOrTheDefaultOne)
{
    Fixture f;
    auto window = f.app->create_window({.label = "main"});
    ASSERT_TRUE(window);
    auto* view = f.backend->window("main");

    // A 1×1 icon needs 1 × 1 × 4 = 4 RGBA bytes, and red has exactly 4.
    Icon red{.rgba = {217, 45, 32, 255}, .width = 1, .height = 1};
    ASSERT_TRUE(window->set_icon(red));
    ASSERT_TRUE(view->icon);
    EXPECT_EQ(view->icon->rgba, red.rgba);

    // 2 × 1 pixels need 8 bytes but only 4 are given, so set_icon refuses before the view is
    // touched.
    Icon short_of_pixels{.rgba = {1, 2, 3, 4}, .width = 2, .height = 1};
    EXPECT_EQ(window->set_icon(short_of_pixels).error().text, "the icon's pixels do not match its size");
    EXPECT_EQ(view->icon->rgba, red.rgba) << "a refused icon changes nothing";

    // std::nullopt removes the window's own icon.
    ASSERT_TRUE(window->set_icon(std::nullopt));
    EXPECT_FALSE(view->icon);

    // An entry in the view's failures map makes the named operation fail with that text, and
    // set_icon passes the text on unchanged.
    view->failures["set_icon"] = "the window refuses";
    EXPECT_EQ(window->set_icon(red).error().text, "the window refuses");
}

TEST(Windows, AHandleOutlivesItsApp)
{
    std::optional<Window> kept;
    {
        Fixture f;
        // The Window handle is copied out of the scope. The Fixture, and with it the App, ends at
        // the closing brace.
        kept = f.app->create_window({.label = "main"}).value();
    }
    // Once the App is gone, the handle reports itself closed and each operation fails with the
    // application-ended text.
    EXPECT_FALSE(kept->is_open());
    EXPECT_EQ(kept->show().error().text, "the application has ended");
}

}  // namespace
}  // namespace zelmar::framework
