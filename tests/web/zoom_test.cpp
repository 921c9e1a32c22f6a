/*
 * Tests the per-window zoom factors: set_window_zoom and window_zoom go through the Zoom state's
 * label-keyed map, which is read under its mutex, while each change also reaches the backend
 * window and the single zoom of the settings state, whose saves the fake records in order. Factors
 * set by the program are clamped, while a change reported by the view itself is remembered as
 * given. A change is saved only when it moves the factor by more than a millionth, and the map is
 * written apart from the settings lock.
 */
#include "windows/zoom.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/recording_logger.h"
#include "fakes/web_app.h"
#include "windows/window_state_types.h"

namespace zelmar::windows {
namespace {

using testing::WebApp;

class ZoomTest : public ::testing::Test {
protected:
    framework::Window main() { return *w.app().window("main"); }

    // Reads the map under the same mutex the program takes, and gives nullopt for a label with no
    // entry, unlike window_zoom, which counts such a window as 1.0.
    std::optional<double> entry(std::string_view label)
    {
        auto zoom = w.app().state<Zoom>();
        std::lock_guard lock(zoom->mutex);
        auto it = zoom->by_label.find(label);
        return it == zoom->by_label.end() ? std::nullopt : std::optional<double>(it->second);
    }

    // Every settings save the fake has recorded, oldest first, so a test can tell a real save from
    // a change kept only in memory.
    std::vector<double> saved_zooms()
    {
        std::vector<double> out;
        for (auto& settings : w.test.saves)
            out.push_back(settings.zoom);
        return out;
    }

    WebApp w;
};

TEST_F(ZoomTest, MenuStepsClampWhatTheProgramSets)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case { double start, asked, want; };
    const Case cases[] = {
        {1.0, 1.1, 1.1},
        {2.95, 2.95 + 0.1, 3.0},
        {0.5, 0.5 - 0.1, 0.5},
        {1.7, 1.0, 1.0},
        {1.5, inf, 1.0},
        {1.5, -inf, 1.0},
        {1.5, nan, 1.0},
        {1.0, 0.0, 0.5},
    };
    // Each case first sets its start factor, so no case depends on the one before it; the table
    // shows the range 0.5 to 3.0 (2.95 plus a step gives 3.0), a non-finite request falling back
    // to 1.0, and zero clamped to 0.5 rather than treated as invalid.
    for (auto [start, asked, want] : cases) {
        SCOPED_TRACE(asked);
        set_window_zoom(main(), start);
        set_window_zoom(main(), asked);
        // The backend window, the map and the settings must all agree on the clamped factor.
        EXPECT_DOUBLE_EQ(w.main->zoom_factor, want);
        EXPECT_DOUBLE_EQ(window_zoom(main()), want);
        EXPECT_DOUBLE_EQ(w.test.settings_state->snapshot().zoom, want);
    }
}

TEST_F(ZoomTest, AWindowWithoutAnEntryCountsAsOne)
{
    EXPECT_FALSE(entry("main"));
    EXPECT_DOUBLE_EQ(window_zoom(main()), 1.0);
    set_window_zoom(main(), window_zoom(main()) + 0.1);
    EXPECT_DOUBLE_EQ(*entry("main"), 1.1);
}

TEST_F(ZoomTest, TheViewsOwnZoomIsRememberedUnclamped)
{
    w.main->user_zoom(0.25);
    EXPECT_DOUBLE_EQ(*entry("main"), 0.25);
    EXPECT_EQ(saved_zooms(), std::vector<double>{0.25});

    // The next window opens clamped, which then becomes the saved factor.
    auto next = open_extra_window(w.app(), *Url::parse("https://app.zelmar.be/x"));
    ASSERT_TRUE(next);
    EXPECT_DOUBLE_EQ(w.backend().window(next->label())->zoom_factor, 0.5);
    EXPECT_EQ(saved_zooms(), (std::vector<double>{0.25, 0.5}));
}

TEST_F(ZoomTest, SettingsAreWrittenOnlyForAChangeAboveOneMillionth)
{
    // Both steps differ from 1.0 by no more than a millionth, so neither is saved, though the map
    // takes each one.
    w.main->user_zoom(1.0000005);
    w.main->user_zoom(1.000001);
    EXPECT_TRUE(saved_zooms().empty());
    EXPECT_DOUBLE_EQ(*entry("main"), 1.000001) << "the map holds what the view said";
    w.main->user_zoom(1.2);
    // 0.0000009 above the saved 1.2, so this step makes no second save.
    w.main->user_zoom(1.2000009);
    EXPECT_EQ(saved_zooms(), std::vector<double>{1.2});
}

TEST_F(ZoomTest, TheWindowChangedLastSetsTheSavedFactor)
{
    auto other = open_extra_window(w.app(), *Url::parse("https://app.zelmar.be/x"));
    ASSERT_TRUE(other);
    set_window_zoom(main(), 1.5);
    set_window_zoom(*other, 0.8);
    EXPECT_DOUBLE_EQ(window_zoom(main()), 1.5);
    EXPECT_DOUBLE_EQ(window_zoom(*other), 0.8);
    EXPECT_DOUBLE_EQ(w.test.settings_state->snapshot().zoom, 0.8);
}

TEST_F(ZoomTest, AFailedSaveIsLoggedAndKeptInMemory)
{
    // Empties records left by earlier tests, so only this call's records are checked.
    testing::recording_logger().take();
    w.test.save_failure = "disk full";
    set_window_zoom(main(), 2.0);
    EXPECT_DOUBLE_EQ(w.test.settings_state->snapshot().zoom, 2.0);
    // The failed save must be the last thing logged, after the in-memory change has already been
    // kept.
    auto records = testing::recording_logger().take();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().target, "zelmar_desktop::windows");
    EXPECT_EQ(records.back().message, "settings not saved: disk full");
}

TEST_F(ZoomTest, ARefusedViewStillLeavesTheFactorRemembered)
{
    // The fake window's set_zoom now fails, yet the factor must still reach the map and the
    // settings.
    w.main->failures["set_zoom"] = "the view is gone";
    set_window_zoom(main(), 1.3);
    EXPECT_DOUBLE_EQ(*entry("main"), 1.3);
    EXPECT_DOUBLE_EQ(w.test.settings_state->snapshot().zoom, 1.3);
}

TEST_F(ZoomTest, TheMapIsUpdatedWhileTheSettingsLockIsHeldElsewhere)
{
    // remember_zoom releases the map's lock before it takes the settings
    // lock: a writer of the settings never holds up the map's readers.
    std::optional<std::thread> zoomer;
    {
        // Holding the settings lock here makes remember_zoom block on it once it has written the
        // map.
        auto held = w.test.settings_state->lock();
        zoomer.emplace([app = w.app()] { remember_zoom(app, "main", 2.5); });
        // Bounds the wait, so a remember_zoom that blocks before writing the map fails the test
        // instead of hanging it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (entry("main") != 2.5 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_EQ(entry("main"), 2.5);
        EXPECT_DOUBLE_EQ(held->zoom, 1.0) << "the settings wait for their lock";
    }
    // Joined only after the guard has gone, since the thread cannot finish while the lock is still
    // held here.
    zoomer->join();
    EXPECT_DOUBLE_EQ(w.test.settings_state->snapshot().zoom, 2.5);
}

}  // namespace
}  // namespace zelmar::windows
