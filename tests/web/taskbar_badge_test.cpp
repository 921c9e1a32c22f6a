/*
 * Tests the taskbar badge, both through the "set_badge" command and through direct
 * set_taskbar_badge calls. A count is drawn onto the program's icon and set on every window,
 * hidden ones included, while the launcher entry gets the exact count. BadgeApp builds a web app
 * with a recording launcher and a hidden extra window. BareApp builds an app whose icon is missing
 * or whose pixel buffer is too short. The tests cover rejected arguments, windows that refuse the
 * icon, skipped repeat work, and calls made from another thread.
 */
#include "badge/taskbar_badge.h"

#include <algorithm>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "badge/badge_picture.h"
#include "fakes/fake_assets.h"
#include "fakes/recording_launcher_entry.h"
#include "fakes/web_app.h"
#include "framework/app.h"
#include "framework/headless/headless_backend.h"
#include "platform/launcher_entry.h"
#include "windows/web_windows.h"

namespace zelmar::badge {
namespace {

using fakes::RecordingLauncherEntry;
using framework::Icon;
using framework::Json;
using testing::WebApp;

// Every launcher update recorded below carries this id.
constexpr std::string_view app_uri = "application://be.zelmar.desktop.desktop";

// The program with its own icon, "main" and a hidden extra window, and a
// launcher entry that records.
struct BadgeApp {
    BadgeApp()
    {
        // The recording launcher is registered before any badge call, so each call below leaves an
        // entry in its updates.
        EXPECT_TRUE(w.app().manage<platform::LauncherEntry>(launcher));
        // A hidden window takes the next counter label, so the tests can check that badges reach
        // windows nobody can see.
        auto made = windows::create_app_window(w.app(), windows::next_window_label(),
                                               framework::WindowUrl::external("https://app.zelmar.be/"), std::nullopt,
                                               windows::Visibility::Hidden);
        EXPECT_TRUE(made);
        // The headless view is kept so the tests can read the icon that was set on it.
        hidden = w.backend().window(made->label());
    }

    // The program's icon with the badge of count on it.
    std::vector<std::uint8_t> badged(std::uint32_t count) const
    {
        // This dereferences the default icon, so badged needs an app that has one, as asserted in
        // the first test.
        const Icon& icon = *w.app().context().default_window_icon;
        // The expected pixels come from icon_with_badge itself, so the tests check that each
        // window gets the same picture, not how it is drawn; value() throws if the icon cannot
        // carry a badge.
        return icon_with_badge({int(icon.width), int(icon.height), icon.rgba}, count).value().pixels;
    }

    WebApp w;
    // updates keeps each launcher call in order, so back() is the latest.
    std::shared_ptr<RecordingLauncherEntry> launcher = std::make_shared<RecordingLauncherEntry>();
    framework::headless::HeadlessWindow* hidden = nullptr;
};

TEST(TaskbarBadge, DrawsTheCountOnEveryWindowAndTellsTheLauncher)
{
    BadgeApp b;
    ASSERT_TRUE(b.w.app().context().default_window_icon);
    // These counts cover one digit, two digits and two values near the top of the range, the last
    // being the largest u32.
    for (std::uint32_t count : {7u, 12u, 4000000000u, 4294967295u}) {
        SCOPED_TRACE(count);
        auto answer = b.w.call("set_badge", {{"count", count}});
        ASSERT_TRUE(answer->ok) << answer->error;
        // The text "null" is the command's JSON answer when nothing is returned.
        EXPECT_EQ(answer->text, "null");
        for (auto* view : {b.w.main, b.hidden}) {
            ASSERT_TRUE(view->icon) << view->label;
            EXPECT_EQ(view->icon->width, b.w.app().context().default_window_icon->width);
            EXPECT_EQ(view->icon->rgba, b.badged(count));
        }
        // The count is widened to int64 so that the largest u32 arrives unchanged; the third field
        // says whether the badge is shown.
        EXPECT_EQ(b.launcher->updates().back(),
                  (RecordingLauncherEntry::Update{std::string(app_uri), static_cast<std::int64_t>(count), true}))
            << "the launcher draws the real count, not 9+";
    }
    // Every count above nine shares one picture, so 12 and 4000000000 give identical pixels.
    EXPECT_EQ(b.badged(12), b.badged(4000000000u)) << "both are 9+";
    EXPECT_NE(b.badged(7), b.badged(12));

    // Zero removes the icon override on every window and sends the launcher count 0 with the flag
    // off.
    ASSERT_TRUE(b.w.call("set_badge", {{"count", 0}})->ok);
    EXPECT_FALSE(b.w.main->icon) << "the program's own icon is back";
    EXPECT_FALSE(b.hidden->icon);
    EXPECT_EQ(b.launcher->updates().back(), (RecordingLauncherEntry::Update{std::string(app_uri), 0, false}));
}

TEST(TaskbarBadge, ABadArgumentLeavesTheBadgeAlone)
{
    BadgeApp b;
    // The test starts from badge 3, so each rejected call can be seen to leave it as it was.
    ASSERT_TRUE(b.w.call("set_badge", {{"count", 3}})->ok);
    const auto before = b.w.main->icon->rgba;

    struct Case {
        Json args;
        std::string_view error;
    };
    // Each argument must fail at parsing with exactly this text: a negative number, a fraction, a
    // string, one past the u32 maximum, and a missing key.
    const Case cases[] = {
        {Json{{"count", -1}}, "invalid args `count` for command `set_badge`: invalid value: integer `-1`, expected u32"},
        {Json{{"count", 1.5}},
         "invalid args `count` for command `set_badge`: invalid type: floating point `1.5`, expected u32"},
        {Json{{"count", "3"}}, "invalid args `count` for command `set_badge`: invalid type: string \"3\", expected u32"},
        {Json{{"count", 4294967296}},
         "invalid args `count` for command `set_badge`: invalid value: integer `4294967296`, expected u32"},
        {Json::object(), "invalid args `count` for command `set_badge`: command set_badge missing required key count"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto answer = b.w.call("set_badge", c.args);
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->error, c.error);
        EXPECT_EQ(b.w.main->icon->rgba, before);
        // The launcher still holds only the update for 3.
        EXPECT_EQ(b.launcher->updates().size(), 1u);
    }
}

TEST(TaskbarBadge, AWindowThatRefusesIsSkippedAndTheOthersServed)
{
    BadgeApp b;
    // The headless window's set_icon now fails with this text, and the launcher fails as well.
    b.w.main->failures["set_icon"] = "the window is going away";
    b.launcher->failure = "no session bus";

    // Neither failure stops the loop: the hidden window still gets its badge.
    set_taskbar_badge(b.w.app(), 2);
    EXPECT_FALSE(b.w.main->icon);
    ASSERT_TRUE(b.hidden->icon);
    EXPECT_EQ(b.hidden->icon->rgba, b.badged(2));
    EXPECT_EQ(b.launcher->updates().size(), 1u) << "asked, and its failure dropped";

    auto later = windows::open_extra_window(b.w.app(), *Url::parse("https://app.zelmar.be/agenda"));
    ASSERT_TRUE(later);
    auto* view = b.w.backend().window(later->label());
    // A badge is never put on new windows on its own.
    EXPECT_FALSE(view->icon) << "a window opened after the call has no badge until the next one";
    set_taskbar_badge(b.w.app(), 0);
    EXPECT_FALSE(b.hidden->icon);
    // Clearing calls set_icon even on a window that never carried a badge.
    EXPECT_EQ(view->calls.back(), "set_icon") << "0 puts the default icon back on every window";
}

TEST(TaskbarBadge, ACountAlreadyShownCostsNothing)
{
    BadgeApp b;
    // This counts the set_icon entries in the view's call log.
    auto icon_calls = [](const framework::headless::HeadlessWindow* view) {
        return std::ranges::count(view->calls, "set_icon");
    };
    ASSERT_TRUE(b.w.call("set_badge", {{"count", 4}})->ok);
    ASSERT_EQ(icon_calls(b.w.main), 1);
    // Sending the same count twice more reaches neither the windows nor the launcher.
    for (std::uint32_t count : {4u, 4u}) {
        ASSERT_TRUE(b.w.call("set_badge", {{"count", count}})->ok);
        EXPECT_EQ(icon_calls(b.w.main), 1);
        EXPECT_EQ(icon_calls(b.hidden), 1);
        EXPECT_EQ(b.launcher->updates().size(), 1u);
    }

    // A window opened since gets the badge at the next call, and only it.
    auto later = windows::open_extra_window(b.w.app(), *Url::parse("https://app.zelmar.be/agenda"));
    ASSERT_TRUE(later);
    auto* view = b.w.backend().window(later->label());
    // Only the new window is served; main keeps one set_icon and the launcher one update, because
    // 4 was already sent.
    set_taskbar_badge(b.w.app(), 4);
    ASSERT_TRUE(view->icon);
    EXPECT_EQ(view->icon->rgba, b.badged(4));
    EXPECT_EQ(icon_calls(b.w.main), 1);
    EXPECT_EQ(b.launcher->updates().size(), 1u);

    // 12 and 13 are one picture: the windows keep it, the launcher counts.
    set_taskbar_badge(b.w.app(), 12);
    set_taskbar_badge(b.w.app(), 13);
    EXPECT_EQ(icon_calls(b.w.main), 2);
    EXPECT_EQ(b.launcher->updates().size(), 3u);
    EXPECT_EQ(b.launcher->updates().back().count, 13);

    // A window that refused is asked again with the same count.
    b.hidden->failures["set_icon"] = "not now";
    // Main is cleared, its third set_icon, but the hidden window refuses; the second 0 asks only
    // the hidden window again, so main stays at three.
    set_taskbar_badge(b.w.app(), 0);
    b.hidden->failures.clear();
    set_taskbar_badge(b.w.app(), 0);
    EXPECT_FALSE(b.hidden->icon);
    EXPECT_FALSE(b.w.main->icon);
    EXPECT_EQ(icon_calls(b.w.main), 3);
}

TEST(TaskbarBadge, FromAnotherThreadTheIconsChangeOnTheMainThread)
{
    BadgeApp b;
    std::atomic<bool> done{false};
    std::thread notifications([&] {
        // This runs off the main thread; the icons change only once the backend's main loop runs.
        set_taskbar_badge(b.w.app(), 9);
        done = true;
    });
    // run_until pumps the headless main loop until the thread has set the flag.
    EXPECT_TRUE(b.w.backend().run_until([&] { return done.load(); }));
    notifications.join();
    ASSERT_TRUE(b.w.main->icon);
    EXPECT_EQ(b.w.main->icon->rgba, b.badged(9));
}

// --- programs without a usable icon of their own

struct BareApp {
    // This builds an app with fake assets, the given or absent icon and one "main" window; no
    // launcher is registered unless a test adds one.
    explicit BareApp(std::optional<Icon> icon)
    {
        framework::Context context;
        context.assets = std::make_shared<fakes::FakeAssets>();
        context.default_window_icon = std::move(icon);
        app.emplace(framework::AppBuilder().build(backend, std::move(context)).value());
        EXPECT_TRUE(app->create_window({.label = "main"}));
        view = backend->window("main");
    }
    // The backend is declared before app, so it is destroyed after it.
    std::shared_ptr<framework::headless::HeadlessBackend> backend =
        std::make_shared<framework::headless::HeadlessBackend>();
    std::optional<framework::App> app;
    framework::headless::HeadlessWindow* view = nullptr;
};

TEST(TaskbarBadge, WithoutAProgramIconTheBadgeIsTheIcon)
{
    BareApp b(std::nullopt);
    set_taskbar_badge(b.app->handle(), 5);
    ASSERT_TRUE(b.view->icon);
    // With no program icon, the bare 32×32 badge picture from badge_picture becomes the icon.
    EXPECT_EQ(b.view->icon->width, 32u);
    EXPECT_EQ(b.view->icon->height, 32u);
    auto picture = badge_picture(5).value();
    EXPECT_EQ(b.view->icon->rgba, std::vector<std::uint8_t>(picture.begin(), picture.end()));
}

TEST(TaskbarBadge, AProgramIconThatCannotCarryTheBadgeLeavesTheWindowsAlone)
{
    // The buffer is one byte short of 48·48·4 = 9216, so icon_with_badge cannot draw on it.
    Icon broken{.rgba = std::vector<std::uint8_t>(48 * 48 * 4 - 1, 255), .width = 48, .height = 48};
    BareApp b(broken);
    auto launcher = std::make_shared<RecordingLauncherEntry>();
    ASSERT_TRUE(b.app->manage<platform::LauncherEntry>(launcher));
    set_taskbar_badge(b.app->handle(), 5);
    EXPECT_FALSE(b.view->icon);
    // The window is not touched at all: it gets no set_icon call, not even one that clears.
    EXPECT_EQ(std::ranges::count(b.view->calls, "set_icon"), 0);
    EXPECT_EQ(launcher->updates().size(), 1u) << "the launcher still gets the count";
}

}  // namespace
}  // namespace zelmar::badge
