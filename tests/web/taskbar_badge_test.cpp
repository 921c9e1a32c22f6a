#include "badge/taskbar_badge.h"

#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "badge/badge_picture.h"
#include "media_fixture.h"

namespace zelmar::badge {
namespace {

using fakes::RecordingLauncherEntry;
using framework::Icon;
using framework::Json;
using testing::MediaApp;

constexpr std::string_view app_uri = "application://be.zelmar.desktop.desktop";

// A 48 × 48 program icon, solid blue, so that the badge shows where it went.
Icon program_icon()
{
    Icon icon{.rgba = {}, .width = 48, .height = 48};
    for (int i = 0; i < 48 * 48; ++i)
        icon.rgba.insert(icon.rgba.end(), {20, 60, 200, 255});
    return icon;
}

std::vector<std::uint8_t> badged(std::uint32_t count)
{
    Icon icon = program_icon();
    return icon_with_badge({48, 48, icon.rgba}, count).value().pixels;
}

TEST(TaskbarBadge, DrawsTheCountOnEveryWindowAndTellsTheLauncher)
{
    MediaApp t(program_icon());
    auto* main = t.open("main");
    auto* hidden = t.open("w1", false);

    struct Case {
        std::uint32_t count;
        bool visible;
    };
    for (Case c : {Case{7, true}, Case{12, true}, Case{4000000000u, true}, Case{4294967295u, true}}) {
        SCOPED_TRACE(c.count);
        auto answer = t.call(main, "set_badge", {{"count", c.count}});
        ASSERT_TRUE(answer->ok) << answer->error;
        EXPECT_EQ(answer->envelope, R"({"ok":true,"value":null})");
        for (auto* view : {main, hidden}) {
            ASSERT_TRUE(view->icon);
            EXPECT_EQ(view->icon->width, 48u);
            EXPECT_EQ(view->icon->rgba, badged(c.count));
        }
        EXPECT_EQ(t.launcher->updates().back(),
                  (RecordingLauncherEntry::Update{std::string(app_uri), static_cast<std::int64_t>(c.count), true}))
            << "the launcher draws the real count, not 9+";
    }
    EXPECT_EQ(badged(12), badged(4000000000u)) << "both are 9+";
    EXPECT_NE(badged(7), badged(12));

    auto cleared = t.call(main, "set_badge", {{"count", 0}});
    ASSERT_TRUE(cleared->ok);
    EXPECT_FALSE(main->icon) << "the program's own icon is back";
    EXPECT_FALSE(hidden->icon);
    EXPECT_EQ(t.launcher->updates().back(), (RecordingLauncherEntry::Update{std::string(app_uri), 0, false}));
}

TEST(TaskbarBadge, ABadArgumentLeavesTheBadgeAlone)
{
    MediaApp t(program_icon());
    auto* main = t.open("main");
    ASSERT_TRUE(t.call(main, "set_badge", {{"count", 3}})->ok);
    const auto before = main->icon->rgba;

    struct Case {
        Json args;
        std::string_view error;
    };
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
        auto answer = t.call(main, "set_badge", c.args);
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->error, c.error);
        EXPECT_EQ(main->icon->rgba, before);
        EXPECT_EQ(t.launcher->updates().size(), 1u);
    }
}

TEST(TaskbarBadge, AWindowThatRefusesIsSkippedAndTheOthersServed)
{
    MediaApp t(program_icon());
    auto* refusing = t.open("main");
    auto* other = t.open("w1");
    refusing->failures["set_icon"] = "the window is going away";
    t.launcher->failure = "no session bus";

    set_taskbar_badge(t.app(), 2);
    EXPECT_FALSE(refusing->icon);
    ASSERT_TRUE(other->icon);
    EXPECT_EQ(other->icon->rgba, badged(2));
    EXPECT_EQ(t.launcher->updates().size(), 1u) << "asked, and its failure dropped";

    auto* later = t.open("w2");
    EXPECT_FALSE(later->icon) << "a window opened after the call has no badge until the next one";
    set_taskbar_badge(t.app(), 0);
    EXPECT_FALSE(other->icon);
    EXPECT_EQ(later->calls.back(), "set_icon") << "0 puts the default icon back on every window";
}

TEST(TaskbarBadge, WithoutAProgramIconTheBadgeIsTheIcon)
{
    MediaApp t;
    auto* main = t.open("main");
    set_taskbar_badge(t.app(), 5);
    ASSERT_TRUE(main->icon);
    EXPECT_EQ(main->icon->width, 32u);
    EXPECT_EQ(main->icon->height, 32u);
    auto picture = badge_picture(5).value();
    EXPECT_EQ(main->icon->rgba, std::vector<std::uint8_t>(picture.begin(), picture.end()));
}

TEST(TaskbarBadge, AProgramIconThatCannotCarryTheBadgeLeavesTheWindowsAlone)
{
    Icon broken = program_icon();
    broken.rgba.pop_back();
    MediaApp t(broken);
    auto* main = t.open("main");
    set_taskbar_badge(t.app(), 5);
    EXPECT_FALSE(main->icon);
    EXPECT_EQ(std::ranges::count(main->calls, "set_icon"), 0);
    EXPECT_EQ(t.launcher->updates().size(), 1u) << "the launcher still gets the count";
}

TEST(TaskbarBadge, FromAnotherThreadTheIconsChangeOnTheMainThread)
{
    MediaApp t(program_icon());
    auto* main = t.open("main");
    std::atomic<bool> done{false};
    std::thread notifications([&] {
        set_taskbar_badge(t.app(), 9);
        done = true;
    });
    EXPECT_TRUE(t.backend->run_until([&] { return done.load(); }));
    notifications.join();
    ASSERT_TRUE(main->icon);
    EXPECT_EQ(main->icon->rgba, badged(9));
}

}  // namespace
}  // namespace zelmar::badge
