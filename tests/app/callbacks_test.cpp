/*
 * Exercises the app's window, menu and second-instance callbacks against the fake backend that
 * TestApp holds. Each test creates labelled windows. It then drives close, focus, resize, menu ids
 * or argv through the backend fake or by calling the callback directly. Finally it checks the
 * window state, menu changes, log records or emitted events that the backend recorded. The menu
 * test flushes pending work with run_pending before and after each action, so each count covers
 * only that action.
 */
#include "app/callbacks.h"

#include <gtest/gtest.h>

#include "fakes/temp_folder.h"
#include "fakes/test_app.h"
#include "fakes/recording_logger.h"
#include "framework/deep_link.h"
#include "menu/app_menu.h"
#include "windows/web_windows.h"

namespace zelmar::app {
namespace {

using framework::WindowUrl;
using testing::TestApp;
using windows::Visibility;

// Registers on_window_event and nothing else. Tests of the menu and second-instance callbacks call
// those callbacks directly with the app.
framework::AppBuilder with_callbacks()
{
    framework::AppBuilder builder;
    builder.on_window_event(on_window_event);
    return builder;
}

TEST(OnWindowEvent, ClosingTheMainWindowHidesIt)
{
    TestApp t("https://app.zelmar.be/", {}, with_callbacks());
    // Three labels differ from "main" only by case or suffix, so the checks below show that only
    // the exact label "main" survives a close.
    for (auto label : {"main", "Main", "main2", "w1"})
        ASSERT_TRUE(windows::create_app_window(t.app(), label, WindowUrl::app("index.html"), std::nullopt,
                                               Visibility::Shown));
    // The window navigates away from its start page first, so the test can show that hiding keeps
    // the current page.
    t.backend->window("main")->navigate_as_page("https://app.zelmar.be/agenda");

    // request_close returns false when the close is prevented; the window is only hidden.
    EXPECT_FALSE(t.backend->window("main")->request_close());
    auto* main = t.backend->window("main");
    ASSERT_NE(main, nullptr) << "main stays";
    EXPECT_FALSE(main->visible);
    EXPECT_EQ(main->current_url, "https://app.zelmar.be/agenda") << "with its page as it was";

    for (auto label : {"Main", "main2", "w1"}) {
        SCOPED_TRACE(label);
        EXPECT_TRUE(t.backend->window(label)->request_close());
        EXPECT_EQ(t.backend->window(label), nullptr);
    }
    // Once the other three have closed, the backend holds "main" alone.
    EXPECT_EQ(t.backend->window_labels(), std::vector<std::string>{"main"});

    // Through the framework's own close as well.
    auto closed = t.app().window("main")->close();
    // close gives a result that wraps whether the window really closed. Here the result succeeds
    // but holds false, so the framework's own close path also turns into a hide.
    ASSERT_TRUE(closed);
    EXPECT_FALSE(*closed);
}

TEST(OnWindowEvent, DestructionAndFocusChangesRebuildTheWindowMenuOnceEach)
{
    TestApp t("https://app.zelmar.be/", {}, with_callbacks());
    ASSERT_TRUE(t.app().set_menu(*menu::build_app_menu(t.app())));
    for (auto label : {"main", "w1"})
        ASSERT_TRUE(windows::create_app_window(t.app(), label, WindowUrl::app("index.html"), std::nullopt,
                                               Visibility::Shown));
    auto& changes = t.backend->menu()->changes;
    // Pending work is flushed first so that rebuilds scheduled earlier are not counted. It is
    // flushed again afterwards so that rebuilds the action scheduled have run before counting.
    auto rebuilds_after = [&](auto&& act) {
        t.backend->run_pending();
        std::size_t before = changes.size();
        act();
        t.backend->run_pending();
        // Each rebuild appends the entry of "main" once.
        int rebuilds = 0;
        // Every full rebuild appends the "window:main" entry once, so counting those appends
        // counts rebuilds whatever else each rebuild writes.
        for (std::size_t i = before; i < changes.size(); ++i)
            rebuilds += changes[i].kind == framework::MenuChange::Kind::Append && changes[i].item.id == "window:main";
        return rebuilds;
    };
    auto* main = t.backend->window("main");
    auto* w1 = t.backend->window("w1");
    EXPECT_EQ(rebuilds_after([&] { menu::schedule_window_menu_rebuild(t.app()); }), 1) << "the first lists both";
    // Resizing and moving are neither a focus change nor a destruction, so they schedule no
    // rebuild.
    EXPECT_EQ(rebuilds_after([&] {
                  w1->resized({900, 700});
                  w1->moved({10, 10});
              }),
              0);
    // The focus moving from one window to the other: two rebuilds.
    EXPECT_EQ(rebuilds_after([&] { ASSERT_TRUE(t.app().window("w1")->set_focus()); }), 1);
    EXPECT_EQ(rebuilds_after([&] { ASSERT_TRUE(t.app().window("main")->set_focus()); }), 2);
    // Destroying w1 gives one rebuild, and focus is left on main.
    EXPECT_EQ(rebuilds_after([&] { EXPECT_TRUE(w1->request_close()); }), 1);
    EXPECT_TRUE(main->focused);
}

TEST(OnMenuEvent, EveryIdReachesTheMenu)
{
    TestApp t("https://app.zelmar.be/", {}, with_callbacks());
    auto app = t.app();
    // take drains the records left by setup, so the size check sees only this call's records.
    testing::recording_logger().take();
    // An id that names no item still goes to the menu handling, which logs one line saying that no
    // window has focus.
    on_menu_event(app, "no_such_item");
    auto records = testing::recording_logger().take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "menu no_such_item: no focused window");
    // quit takes effect only once pending work runs; after that the backend reports exit code 0.
    on_menu_event(app, "quit");
    t.backend->run_pending();
    EXPECT_EQ(t.backend->exit_code, 0);
}

TEST(OnSecondInstance, BringsTheMainWindowForward)
{
    TestApp t("https://app.zelmar.be/", {}, with_callbacks());
    auto app = t.app();
    // Without a main window it does nothing.
    on_second_instance(app, {"/usr/bin/zelmar-desktop"}, "/home/user");

    ASSERT_TRUE(windows::create_app_window(t.app(), "main", WindowUrl::app("index.html"), std::nullopt,
                                           Visibility::Shown));
    auto* main = t.backend->window("main");
    // The close hides the window and the minimize adds a second state, so the callback must undo
    // both.
    EXPECT_FALSE(main->request_close());
    ASSERT_TRUE(t.app().window("main")->minimize());
    // The bare argv and the one with --autostart must both bring the window forward, so the flag
    // does not keep it hidden.
    for (auto argv : {std::vector<std::string>{"/usr/bin/zelmar-desktop"},
                      std::vector<std::string>{"/usr/bin/zelmar-desktop", "--autostart"}}) {
        // The window is hidden again in each round so that every argv starts from a hidden window.
        ASSERT_TRUE(t.app().window("main")->hide());
        on_second_instance(app, argv, "/tmp");
        EXPECT_TRUE(main->visible);
        EXPECT_FALSE(main->minimized);
        EXPECT_TRUE(main->focused);
    }
}

TEST(OnSecondInstance, AnnouncesALinkThatIsTheOnlyArgumentFirst)
{
    // This app carries the deep-link plugin but not with_callbacks, and it calls
    // on_second_instance directly.
    framework::AppBuilder builder;
    builder.plugin(std::make_shared<framework::DeepLinks>());
    TestApp t("https://app.zelmar.be/", {}, std::move(builder));
    auto app = t.app();
    // The window is created hidden so the listener can check that it is still hidden when the link
    // event arrives.
    ASSERT_TRUE(windows::create_app_window(app, "main", WindowUrl::app("index.html"), std::nullopt, Visibility::Hidden));
    std::vector<std::string> announced;
    // The payload is JSON text, an array of the links announced.
    app.listen(std::string(framework::deep_link_event), [&](const std::string& payload) {
        EXPECT_FALSE(t.backend->window("main")->visible) << "the link is announced before the window comes";
        announced.push_back(payload);
    });

    struct Case {
        std::vector<std::string> argv;
        std::vector<std::string> want;
    };
    // Only an argv of the program plus a single link is announced. A link followed by another
    // argument, a web address, or no argument at all announces nothing, yet the window is shown in
    // every case.
    const Case cases[] = {
        {{"/usr/bin/zelmar-desktop", "be.zelmar.desktop://auth/social?code=abc"},
         {R"(["be.zelmar.desktop://auth/social?code=abc"])"}},
        {{"/usr/bin/zelmar-desktop", "be.zelmar.desktop://auth/social", "--autostart"}, {}},
        {{"/usr/bin/zelmar-desktop", "https://app.zelmar.be/"}, {}},
        {{"/usr/bin/zelmar-desktop"}, {}},
    };
    for (const auto& c : cases) {
        // Each case is traced by its last argument, which differs from case to case.
        SCOPED_TRACE(c.argv.back());
        announced.clear();
        ASSERT_TRUE(app.window("main")->hide());
        on_second_instance(app, c.argv, "/somewhere/else");
        EXPECT_EQ(announced, c.want);
        EXPECT_TRUE(t.backend->window("main")->visible);
    }
}

}  // namespace
}  // namespace zelmar::app
