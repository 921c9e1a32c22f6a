/*
 * Tests the window helpers. create_app_window gives every spec the same title and sizes, plus the
 * bridge script after the framework's invoke function. It also honours popup geometry, passes
 * build errors through, and opens at the saved zoom, clamped and written back when changed.
 * Further tests cover the process-wide window counter behind labels and the step order of
 * show_main_window. They also cover focused_window, which paths resolve_site_path accepts, and how
 * page titles reach windows.
 */
#include "windows/web_windows.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "bridge/bridge_script.h"
#include "fakes/recording_logger.h"
#include "fakes/test_app.h"
#include "windows/window_state_types.h"

namespace zelmar::windows {
namespace {

using framework::WindowUrl;
using testing::TestApp;

// The label's factor is read from the app's Zoom state while holding its mutex; nullopt means no
// entry was stored.
std::optional<double> zoom_entry(TestApp& t, std::string_view label)
{
    auto zoom = t.app().state<Zoom>();
    std::lock_guard lock(zoom->mutex);
    auto it = zoom->by_label.find(label);
    return it == zoom->by_label.end() ? std::nullopt : std::optional<double>(it->second);
}

TEST(CreateAppWindow, GivesEveryWindowTheSameAttributesAndTheBridge)
{
    TestApp t("https://app.zelmar.be/agenda");
    // An app URL is served from the custom scheme checked below, and Hidden creates the window not
    // visible.
    auto main = create_app_window(t.app(), "main", WindowUrl::app("index.html"), std::nullopt, Visibility::Hidden);
    ASSERT_TRUE(main) << main.error().text;
    // created keeps each window spec passed to the backend, in order.
    ASSERT_EQ(t.backend->created.size(), 1u);
    auto& spec = t.backend->created[0];
    EXPECT_EQ(spec.label, "main");
    EXPECT_EQ(spec.url, "zelmar://app.zelmar.invalid/index.html");
    EXPECT_EQ(spec.title, "Zelmar");
    EXPECT_EQ(spec.inner_size, (framework::Size{1280, 820}));
    EXPECT_EQ(spec.min_inner_size, (framework::Size{375, 600}));
    EXPECT_FALSE(spec.position);
    EXPECT_EQ(spec.opener, nullptr);
    // This is the bridge script for the site the TestApp was built with; it must appear verbatim
    // inside the init script.
    auto bridge = bridge::bridge_init_script(*Url::parse("https://app.zelmar.be/agenda"));
    // Inside the framework's own script, after the invoke function it uses.
    auto at = spec.init_script.find(bridge);
    ASSERT_NE(at, std::string::npos);
    // If invoke were missing, find would return npos, which is larger than any position, so this
    // check would fail.
    EXPECT_GT(at, spec.init_script.find("function invoke("));
    EXPECT_FALSE(t.backend->window("main")->visible);

    // An external URL still gets the shared title, size and bridge; Shown makes the window
    // visible.
    auto extra = create_app_window(t.app(), "w100", WindowUrl::external("https://app.zelmar.be/help"),
                                   std::nullopt, Visibility::Shown);
    ASSERT_TRUE(extra);
    auto& second = t.backend->created[1];
    EXPECT_EQ(second.url, "https://app.zelmar.be/help");
    EXPECT_EQ(second.title, "Zelmar");
    EXPECT_EQ(second.inner_size, (framework::Size{1280, 820}));
    EXPECT_NE(second.init_script.find(bridge), std::string::npos);
    EXPECT_TRUE(t.backend->window("w100")->visible);
}

TEST(CreateAppWindow, APopupTakesThePlaceAndSizeItAskedFor)
{
    TestApp t;
    ASSERT_TRUE(create_app_window(t.app(), "main", WindowUrl::app("index.html"), std::nullopt, Visibility::Shown));
    // The popup names its opener by label and can ask for a position and a size; the minimum size
    // stays the shared one.
    auto popup = create_app_window(t.app(), "w200", WindowUrl::external("https://app.zelmar.be/print"),
                                   PopupGeometry{"main", framework::Position{40, 50}, framework::Size{600, 700}},
                                   Visibility::Shown);
    ASSERT_TRUE(popup);
    auto& spec = t.backend->created.back();
    EXPECT_EQ(spec.position, (framework::Position{40, 50}));
    EXPECT_EQ(spec.inner_size, (framework::Size{600, 700}));
    EXPECT_EQ(spec.min_inner_size, (framework::Size{375, 600}));
    EXPECT_EQ(t.backend->window("w200")->opener, t.backend->window("main"));

    // Without a position, the spec carries none, and the backend places the window.
    auto sized_only = create_app_window(t.app(), "w201", WindowUrl::external("https://app.zelmar.be/"),
                                        PopupGeometry{"main", std::nullopt, framework::Size{500, 650}},
                                        Visibility::Shown);
    ASSERT_TRUE(sized_only);
    EXPECT_FALSE(t.backend->created.back().position);
}

TEST(CreateAppWindow, AFailedBuildComesBackUnchanged)
{
    TestApp t;
    // The backend's error text comes back as it is, and no window is registered.
    t.backend->failures["create_window"] = "no display";
    auto window = create_app_window(t.app(), "main", WindowUrl::app("index.html"), std::nullopt, Visibility::Shown);
    ASSERT_FALSE(window);
    EXPECT_EQ(window.error().text, "no display");
    EXPECT_FALSE(t.app().window("main"));
}

TEST(CreateAppWindow, OpensAtTheSavedZoom)
{
    struct Case {
        double saved;
        double view;  // the web view's factor once made
        std::optional<double> entry;  // in Zoom
        std::optional<double> written;  // the settings saved, if at all
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Saved factors are clamped to the range 0.5 to 3.0. Values within a small tolerance of 1, and
    // values that are not finite, act as 1 and store no entry. Settings are written only when
    // clamping changed the factor: 7.0 becomes 3.0 and is saved, 0.25 becomes 0.5 and is saved,
    // 1.25 is kept with no save.
    const Case cases[] = {
        {1.0, 1.0, std::nullopt, std::nullopt},
        {1.0000005, 1.0, std::nullopt, std::nullopt},
        {1.25, 1.25, 1.25, std::nullopt},
        {7.0, 3.0, 3.0, 3.0},
        {0.25, 0.5, 0.5, 0.5},
        {nan, 1.0, std::nullopt, std::nullopt},
        {std::numeric_limits<double>::infinity(), 1.0, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved);
        TestApp t("https://app.zelmar.be/", Settings{.zoom = c.saved});
        ASSERT_TRUE(create_app_window(t.app(), "main", WindowUrl::app("index.html"), std::nullopt, Visibility::Shown));
        EXPECT_DOUBLE_EQ(t.backend->window("main")->zoom_factor, c.view);
        EXPECT_EQ(zoom_entry(t, "main"), c.entry);
        if (c.written) {
            // saves records each settings write.
            ASSERT_EQ(t.saves.size(), 1u);
            EXPECT_DOUBLE_EQ(t.saves[0].zoom, *c.written);
        } else {
            EXPECT_TRUE(t.saves.empty());
        }
    }
}

TEST(CreateAppWindow, AFailedZoomSaveIsLoggedAndTheFactorKept)
{
    auto& logger = testing::recording_logger();
    // 9.0 is above 3.0, so a write is attempted, and save_failure makes it fail.
    TestApp t("https://app.zelmar.be/", Settings{.zoom = 9.0});
    t.save_failure = "No space left on device";
    // take drains earlier records, so only this window's logs are compared.
    logger.take();
    ASSERT_TRUE(create_app_window(t.app(), "main", WindowUrl::app("index.html"), std::nullopt, Visibility::Shown));
    // The in-memory settings keep the clamped 3.0 even though the write failed.
    EXPECT_DOUBLE_EQ(t.settings_state->snapshot().zoom, 3.0);
    std::vector<testing::LoggedRecord> want = {
        {log::Level::Info, "zelmar_desktop::windows", "settings not saved: No space left on device"}};
    EXPECT_EQ(logger.take(), want);
}

TEST(OpenExtraWindow, NumbersWindowsFromOneCounterAndFocusesThem)
{
    TestApp t;
    // The counter is process-wide and other tests advance it, so the test reads the starting value
    // instead of assuming one.
    std::uint32_t first = window_counter().load();
    auto a = open_extra_window(t.app(), *Url::parse("https://app.zelmar.be/agenda"));
    auto b = open_extra_window(t.app(), *Url::parse("https://app.zelmar.be/patients"));
    ASSERT_TRUE(a && b);
    // A label is "w" followed by the counter value.
    EXPECT_EQ(a->label(), fmt::format("w{}", first));
    EXPECT_EQ(b->label(), fmt::format("w{}", first + 1));
    auto* view = t.backend->window(b->label());
    EXPECT_TRUE(view->visible);
    EXPECT_TRUE(view->focused);
    EXPECT_EQ(view->current_url, "https://app.zelmar.be/patients");

    // A number is never given twice, also after its window closed.
    ASSERT_TRUE(t.backend->window(a->label())->request_close());
    auto c = open_extra_window(t.app(), *Url::parse("https://app.zelmar.be/"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->label(), fmt::format("w{}", first + 2));

    // The creation error text is passed through unchanged.
    t.backend->failures["create_window"] = "no display";
    auto failed = open_extra_window(t.app(), *Url::parse("https://app.zelmar.be/"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "no display");
}

TEST(OpenExtraWindow, TakesDistinctLabelsFromManyThreads)
{
    // Each next_window_label call advances the counter exactly once, so 16 threads give 16
    // distinct labels and a rise of 16.
    std::uint32_t first = window_counter().load();
    std::vector<std::thread> threads;
    std::vector<std::string> labels(16);
    for (std::size_t i = 0; i < labels.size(); ++i)
        threads.emplace_back([&, i] { labels[i] = next_window_label(); });
    for (auto& thread : threads)
        thread.join();
    std::set<std::string> distinct(labels.begin(), labels.end());
    EXPECT_EQ(distinct.size(), labels.size());
    EXPECT_EQ(window_counter().load(), first + 16);
}

TEST(ShowMainWindow, BringsAHiddenMinimisedMainWindowBackInFront)
{
    TestApp t;
    show_main_window(t.app());  // no "main" yet: nothing happens
    ASSERT_TRUE(create_app_window(t.app(), "main", WindowUrl::app("index.html"), std::nullopt, Visibility::Hidden));
    auto* view = t.backend->window("main");
    // The call log is cleared after minimising, so only the calls from show_main_window are
    // compared.
    ASSERT_TRUE(t.app().window("main")->minimize());
    view->calls.clear();

    show_main_window(t.app());
    // The steps run in a fixed order: show, then unminimize, then set_focus.
    EXPECT_EQ(view->calls, (std::vector<std::string>{"show", "unminimize", "set_focus"}));
    EXPECT_TRUE(view->visible);
    EXPECT_FALSE(view->minimized);
    EXPECT_TRUE(view->focused);

    // A failed step does not stop the next one.
    view->failures["show"] = "gone";
    view->failures["unminimize"] = "gone";
    view->calls.clear();
    show_main_window(t.app());
    EXPECT_EQ(view->calls, (std::vector<std::string>{"show", "unminimize", "set_focus"}));
}

TEST(FocusedWindow, TheWindowWithTheFocusOrNone)
{
    TestApp t;
    ASSERT_TRUE(create_app_window(t.app(), "main", WindowUrl::app("index.html"), std::nullopt, Visibility::Shown));
    ASSERT_TRUE(create_app_window(t.app(), "w300", WindowUrl::external("https://app.zelmar.be/"), std::nullopt,
                                  Visibility::Shown));
    EXPECT_FALSE(focused_window(t.app()));
    // Both the focus event and the flag are set; focused_window answers from the window's
    // is_focused query.
    t.backend->window("w300")->focus_changed(true);
    t.backend->window("w300")->focused = true;
    auto focused = focused_window(t.app());
    ASSERT_TRUE(focused);
    EXPECT_EQ(focused->label(), "w300");

    // A window whose query fails counts as not focused.
    t.backend->window("w300")->failures["is_focused"] = "gone";
    EXPECT_FALSE(focused_window(t.app()));
}

TEST(ResolveSitePath, OnlyPathsThatStayOnTheSite)
{
    struct Case {
        std::string_view site;
        std::string_view path;
        std::optional<std::string_view> want;
    };
    // A path is accepted only when it starts with a single slash: dot segments are resolved, query
    // and fragment are kept, and ports are allowed. It is rejected when relative, empty,
    // protocol-relative, containing a backslash, a full URL, led by a space, or when the site has
    // no host.
    const Case cases[] = {
        {"https://app.zelmar.be/", "/help", "https://app.zelmar.be/help"},
        {"https://app.zelmar.be/agenda/week", "/", "https://app.zelmar.be/"},
        {"https://app.zelmar.be/", "/a/../b", "https://app.zelmar.be/b"},
        {"https://app.zelmar.be/", "/agenda?day=2025-03-07#now", "https://app.zelmar.be/agenda?day=2025-03-07#now"},
        {"http://127.0.0.1:5173/", "/patients", "http://127.0.0.1:5173/patients"},
        {"https://app.zelmar.be/", "help", std::nullopt},
        {"https://app.zelmar.be/", "", std::nullopt},
        {"https://app.zelmar.be/", "//evil.example/x", std::nullopt},
        {"https://app.zelmar.be/", "//", std::nullopt},
        {"https://app.zelmar.be/", "/\\evil.example", std::nullopt},
        {"https://app.zelmar.be/", "/a\\b", std::nullopt},
        {"https://app.zelmar.be/", "https://evil.example/", std::nullopt},
        {"https://app.zelmar.be/", " /help", std::nullopt},
        {"mailto:desk@zelmar.be", "/help", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.site, c.path));
        auto got = resolve_site_path(*Url::parse(c.site), c.path);
        if (c.want) {
            ASSERT_TRUE(got);
            EXPECT_EQ(got->href(), *c.want);
        } else {
            // The message, and so href(), is evaluated only when the check fails, which means got
            // holds a value.
            EXPECT_FALSE(got) << got->href();
        }
    }
}

TEST(OnTitleChanged, TheDocumentTitleBecomesTheWindowTitle)
{
    TestApp t;
    ASSERT_TRUE(create_app_window(t.app(), "main", WindowUrl::app("index.html"), std::nullopt, Visibility::Shown));
    auto* view = t.backend->window("main");
    EXPECT_EQ(view->window_title, "Zelmar");
    // A change of the page title becomes the window title.
    view->document_title("Agenda — Zelmar");
    EXPECT_EQ(view->window_title, "Agenda — Zelmar");
}

}  // namespace
}  // namespace zelmar::windows
