/*
 * Tests how windows react to page loads. A blob: document with a print fragment is printed after
 * print_delay. A failed load of the site in main sends it back to the offline start page, with a
 * limited number of retries while the engine's error page keeps replacing it. An ended page
 * process reloads the window, with waits from PageProcessBackoff that double while the process
 * keeps ending. Tests that need exact timing build WebApp with manual timers and move time with
 * advance_timers; the others wait on the real loop with run_until. Each WebApp is fresh, so no
 * retry or backoff state carries from one test to another.
 */
#include "windows/page_load.h"

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/recording_logger.h"
#include "fakes/web_app.h"

namespace zelmar::windows {
namespace {

using framework::LoadFailureCause;
using framework::PageLoadEvent;
using testing::WebApp;

TEST(PagePrinting, OnlyBlobDocumentsMarkedForPrintArePrintedOnceAfterTheDelay)
{
    // Manual timers: print_delay passes only through advance_timers, so "not before the delay" can
    // be checked exactly.
    WebApp w("https://app.zelmar.be/", {}, {}, testing::Timers::Manual);
    struct Case { PageLoadEvent::Kind kind; std::string_view url; int prints; };
    // Only a Finished load of a blob: document whose fragment is exactly zelmar-print prints, with
    // the # written plainly or as %23. A longer fragment, a Started event, another scheme or an
    // unparsable address prints nothing.
    const Case cases[] = {
        {PageLoadEvent::Kind::Finished, "blob:https://app.zelmar.be/6a1f#zelmar-print", 1},
        {PageLoadEvent::Kind::Finished, "blob:https://app.zelmar.be/6a1f%23zelmar-print", 1},
        {PageLoadEvent::Kind::Started, "blob:https://app.zelmar.be/6a1f#zelmar-print", 0},
        {PageLoadEvent::Kind::Finished, "blob:https://app.zelmar.be/6a1f#other", 0},
        {PageLoadEvent::Kind::Finished, "blob:https://app.zelmar.be/6a1f", 0},
        {PageLoadEvent::Kind::Finished, "blob:https://app.zelmar.be/6a1f#zelmar-print-now", 0},
        {PageLoadEvent::Kind::Finished, "blob:https://app.zelmar.be/6a1f%23zelmar-printer", 0},
        {PageLoadEvent::Kind::Finished, "https://app.zelmar.be/attest#zelmar-print", 0},
        {PageLoadEvent::Kind::Finished, "data:application/pdf;base64,AA==#zelmar-print", 0},
        {PageLoadEvent::Kind::Finished, "not a url#zelmar-print", 0},
    };
    std::vector<framework::headless::HeadlessWindow*> views;
    int wanted = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // One window per case, labelled print0 and up, so each view's print count belongs to one
        // case.
        auto window = create_app_window(w.app(), fmt::format("print{}", i),
                                        framework::WindowUrl::external("about:blank"), std::nullopt,
                                        Visibility::Shown);
        ASSERT_TRUE(window);
        auto* view = w.backend().window(window->label());
        view->page_load(cases[i].kind, std::string(cases[i].url));
        views.push_back(view);
        wanted += cases[i].prints;
    }
    auto printed = [&] {
        int sum = 0;
        for (auto* view : views)
            sum += view->prints;
        return sum;
    };
    auto& runtime = w.app().runtime();
    // One millisecond short of the delay, then the loop is pumped for 100 ms: nothing must print
    // yet.
    runtime.advance_timers(print_delay - std::chrono::milliseconds(1));
    w.backend().run_until([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(printed(), 0) << "not before the delay";
    runtime.advance_timers(std::chrono::milliseconds(1));
    // The last millisecond releases every pending print; the loop is then pumped until the sum
    // reaches wanted.
    ASSERT_TRUE(w.backend().run_until([&] { return printed() == wanted; }));
    // Ten more delays show that each document prints once, and the per-case counts are checked
    // after.
    runtime.advance_timers(print_delay * 10);
    w.backend().run_until([] { return false; }, std::chrono::milliseconds(100));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(views[i]->prints, cases[i].prints) << cases[i].url;
}

TEST(PagePrinting, ARefusedPrintIsLogged)
{
    WebApp w;
    testing::recording_logger().take();
    // The view's print fails with this text, which must be logged under the windows target.
    w.main->failures["print"] = "no printer dialog";
    w.main->page_load(PageLoadEvent::Kind::Finished, "blob:https://app.zelmar.be/1#zelmar-print");
    auto logged = [] {
        for (auto& record : testing::recording_logger().records())
            if (record.message == "print failed: no printer dialog" && record.target == "zelmar_desktop::windows")
                return true;
        return false;
    };
    EXPECT_TRUE(w.backend().run_until(logged));
}

TEST(FailedLoads, OnlyUnreachableSitePagesInMainGoBackToTheStartPage)
{
    const std::string back = "zelmar://app.zelmar.invalid/index.html?noapp";
    EXPECT_EQ(start_page_offline_url(), back);
    // Covers LoadFailureCause values 0 to 16 cast from integers, with 6, 7 and 9 to 13 expected to
    // send main back.
    for (int value = 0; value <= 16; ++value) {
        auto cause = static_cast<LoadFailureCause>(value);
        bool unreachable = value == 6 || value == 7 || (value >= 9 && value <= 13);
        SCOPED_TRACE(value);
        EXPECT_EQ(sends_back_to_start_page(cause), unreachable);

        // A new WebApp per value, so one value's return cannot affect the next.
        WebApp w;
        testing::recording_logger().take();
        // Taken in hand exactly when it goes back: the engine then puts up
        // no error page of its own that could replace the return.
        EXPECT_EQ(w.main->load_failed("https://app.zelmar.be/agenda", cause, "engine text"), unreachable);
        auto extra = open_extra_window(w.app(), *Url::parse("https://app.zelmar.be/help"));
        ASSERT_TRUE(extra);
        auto* view = w.backend().window(extra->label());
        // In an extra window the failure is never taken in hand, whatever the cause.
        EXPECT_FALSE(view->load_failed("https://app.zelmar.be/help", cause));
        if (unreachable) {
            // The return is queued, so the loop is pumped until main records it.
            ASSERT_TRUE(w.backend().run_until([&] { return !w.main->navigations.empty(); }));
        }
        w.backend().run_pending();
        EXPECT_EQ(w.main->navigations, unreachable ? std::vector<std::string>{back} : std::vector<std::string>{});
        EXPECT_TRUE(view->navigations.empty()) << "an extra window keeps the engine's error page";
        auto lines = testing::take_messages("zelmar_desktop::windows");
        // The log line carries the cause as its integer value.
        auto want = unreachable ? std::vector<std::string>{fmt::format(
                                      "the site could not be loaded ({}): back to the start page", value)}
                                : std::vector<std::string>{};
        EXPECT_EQ(lines, want);
    }
}

TEST(FailedLoads, OtherOriginsAndTheStartPageItselfStayPut)
{
    WebApp w;
    // None of these sends main back: other origins, http or another port of the site, the start
    // page itself with or without its query, and the empty address.
    const std::string_view addresses[] = {
        "https://other.example/",
        "http://app.zelmar.be/",
        "https://app.zelmar.be:8443/",
        "zelmar://app.zelmar.invalid/index.html",
        "zelmar://app.zelmar.invalid/index.html?noapp",
        "",
    };
    for (auto address : addresses)
        w.main->load_failed(std::string(address), LoadFailureCause::CannotConnect);
    // Pumps for 100 ms so that any queued return would have happened before the check.
    w.backend().run_until([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_TRUE(w.main->navigations.empty());
}

// Whether "main" has been sent back to the start page count times, and no more.
bool returned_times(WebApp& w, std::size_t count)
{
    // Waits for at least count returns, then pumps another 100 ms so an extra return would show,
    // and requires exactly count.
    bool reached = w.backend().run_until([&] { return w.main->navigations.size() >= count; });
    w.backend().run_until([] { return false; }, std::chrono::milliseconds(100));
    return reached && w.main->navigations.size() == count;
}

TEST(FailedLoads, TheReturnGoesAgainWhenTheErrorPageReplacesItNotOnceTheStartPageHasLoaded)
{
    using namespace std::chrono_literals;
    const std::string site = "https://app.zelmar.be/agenda";
    const std::string back = start_page_offline_url();
    WebApp w;
    auto returns = [&](std::size_t count) { return returned_times(w, count); };

    // The engine's error page for the failed address finishes in place of
    // the start page, again and again: the return goes again, three times.
    w.main->load_failed(site, LoadFailureCause::CannotConnect);
    ASSERT_TRUE(returns(1));
    // Five Finished loads of the failed address in main: only three of them send it back again,
    // for four returns in total.
    for (int i = 0; i < 5; ++i)
        w.main->page_load(PageLoadEvent::Kind::Finished, site);
    EXPECT_TRUE(returns(4));

    // The start page loads and, the site being back, opens it at once: the
    // site stays, and another window's loads count for nothing.
    w.main->load_failed(site, LoadFailureCause::Timeout);
    ASSERT_TRUE(returns(5));
    auto extra = open_extra_window(w.app(), *Url::parse("https://app.zelmar.be/help"));
    ASSERT_TRUE(extra);
    // Loads in the extra window do not count toward main's returns.
    w.backend().window(extra->label())->page_load(PageLoadEvent::Kind::Finished, site);
    w.backend().window(extra->label())->page_load(PageLoadEvent::Kind::Finished, back);
    EXPECT_TRUE(returns(5));
    // The start page finishing in main ends the retries; the later site navigation and load send
    // nothing.
    w.main->page_load(PageLoadEvent::Kind::Finished, back);
    ASSERT_TRUE(w.main->navigate_as_page(site));
    w.main->page_load(PageLoadEvent::Kind::Finished, site);
    EXPECT_TRUE(returns(5));
    // All five returns went to the offline start page address.
    EXPECT_EQ(w.main->navigations, std::vector<std::string>(5, back));
    EXPECT_EQ(w.main->current_url, site);
}

TEST(FailedLoads, AReturnThatALaterLoadCancelledIsNoLoadedStartPage)
{
    using namespace std::chrono_literals;
    const std::string site = "https://app.zelmar.be/";
    const std::string back = start_page_offline_url();
    WebApp w;
    auto returns = [&](std::size_t count) { return returned_times(w, count); };

    // What a loaded machine showed: the return to the start page begins, a
    // late page of the failed address cancels it (its end comes as a failed
    // load with the start page's address), then finishes in its place. The
    // window must not stay there: the return goes again.
    w.main->load_failed(site, LoadFailureCause::CannotConnect);
    ASSERT_TRUE(returns(1));
    // The start page's load finishes with the failed flag, so it does not count as the start page
    // having loaded.
    w.main->page_load(PageLoadEvent::Kind::Finished, back, true);
    // The failed address finishing afterwards therefore sends main back a second time.
    w.main->page_load(PageLoadEvent::Kind::Finished, site);
    EXPECT_TRUE(returns(2));
    // A page of the failed address that was itself cancelled sends nothing.
    w.main->page_load(PageLoadEvent::Kind::Finished, site, true);
    EXPECT_TRUE(returns(2));
    // The start page loads; from then on the site opening stays.
    w.main->page_load(PageLoadEvent::Kind::Finished, back);
    w.main->page_load(PageLoadEvent::Kind::Finished, site);
    EXPECT_TRUE(returns(2));
}

TEST(PageProcess, AnEndedPageProcessIsLoggedAndThePageLoadedAgain)
{
    WebApp w;
    auto extra = open_extra_window(w.app(), *Url::parse("https://app.zelmar.be/help"));
    ASSERT_TRUE(extra);
    auto* view = w.backend().window(extra->label());
    testing::recording_logger().take();

    w.main->page_process_ended("crashed");
    view->page_process_ended("out of memory");
    // main navigates to the start page without the offline query instead of reloading; the extra
    // window reloads instead.
    EXPECT_EQ(w.main->navigations, std::vector<std::string>{"zelmar://app.zelmar.invalid/index.html"})
        << "main starts over from the start page";
    EXPECT_EQ(w.main->reloads, 0);
    EXPECT_EQ(view->reloads, 1);
    EXPECT_TRUE(view->navigations.empty());
    // One line per window, each naming the window's label and the reason given.
    EXPECT_EQ(testing::take_messages("zelmar_desktop::windows"),
              (std::vector<std::string>{"the page process of window main ended (crashed): loading its page again",
                                        fmt::format("the page process of window {} ended (out of memory): loading its "
                                                    "page again",
                                                    extra->label())}));
}

TEST(PageProcess, ThePageLoadsAgainAtOnceThenAfterWaitsThatDoubleUntilItStaysUp)
{
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    struct Case {
        milliseconds at;  // when the process ends, from the first end
        milliseconds delay;
        int in_a_row;
    };
    // Each end comes soon after the reload before it, but for the two where
    // the page stayed up: 59.999 s counts on, 60 s starts over.
    const Case cases[] = {
        {seconds(0), seconds(0), 1},         {milliseconds(500), seconds(1), 2},  {seconds(2), seconds(2), 3},
        {seconds(5), seconds(4), 4},         {seconds(10), seconds(8), 5},        {seconds(20), seconds(16), 6},
        {seconds(40), seconds(32), 7},       {seconds(80), seconds(60), 8},       {seconds(150), seconds(60), 9},
        {milliseconds(269'999), seconds(60), 10}, {milliseconds(389'999), seconds(0), 1}, {seconds(391), seconds(1), 2},
    };
    // A fresh backoff; time starts at a default time point, and each case's time is added to it.
    PageProcessBackoff backoff;
    const std::chrono::steady_clock::time_point start{};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at.count());
        auto reload = backoff.ended(start + c.at);
        EXPECT_EQ(reload.delay, c.delay);
        EXPECT_EQ(reload.in_a_row, c.in_a_row);
    }
}

TEST(PageProcess, APageWhoseProcessKeepsEndingWaitsOnTheTimersAndMainShowsTheNoConnectionCard)
{
    // Manual timers, so the 1 s and 2 s waits pass only through advance_timers.
    WebApp w("https://app.zelmar.be/", {}, {}, testing::Timers::Manual);
    auto extra = open_extra_window(w.app(), *Url::parse("https://app.zelmar.be/help"));
    ASSERT_TRUE(extra);
    auto* view = w.backend().window(extra->label());
    auto& runtime = w.app().runtime();
    // Pumps the loop for 100 ms without waiting for anything, letting queued work run.
    auto settle = [&] { w.backend().run_until([] { return false; }, std::chrono::milliseconds(100)); };
    const std::string start_page = "zelmar://app.zelmar.invalid/index.html";
    testing::recording_logger().take();

    w.main->page_process_ended("crashed");
    view->page_process_ended("crashed");
    // The first end in a row has no wait: main goes to the start page and the extra window reloads
    // at once.
    EXPECT_EQ(w.main->navigations, std::vector<std::string>{start_page}) << "the first time at once";
    EXPECT_EQ(view->reloads, 1);

    w.main->page_process_ended("crashed");
    view->page_process_ended("crashed");
    // The second end waits 1 s; at 999 ms neither window has moved.
    runtime.advance_timers(std::chrono::milliseconds(999));
    settle();
    EXPECT_EQ(w.main->navigations.size(), 1u) << "not before the second's wait";
    EXPECT_EQ(view->reloads, 1);
    runtime.advance_timers(std::chrono::milliseconds(1));
    ASSERT_TRUE(w.backend().run_until([&] { return w.main->navigations.size() == 2 && view->reloads == 2; }));
    EXPECT_EQ(w.main->navigations[1], start_page);

    w.main->page_process_ended("crashed");
    view->page_process_ended("crashed");
    // The third end waits 2 s. At 1999 ms main still has two navigations.
    runtime.advance_timers(std::chrono::milliseconds(1999));
    settle();
    EXPECT_EQ(w.main->navigations.size(), 2u);
    runtime.advance_timers(std::chrono::milliseconds(1));
    ASSERT_TRUE(w.backend().run_until([&] { return w.main->navigations.size() == 3 && view->reloads == 3; }));
    // On the third end in a row main gets the offline start page instead of the plain one.
    EXPECT_EQ(w.main->navigations[2], start_page_offline_url()) << "the third end in a row";
    EXPECT_TRUE(view->navigations.empty()) << "another window only reloads";

    const auto label = extra->label();
    // From the second end on, each line gives the count in a row and the wait. main's third line
    // names the offline start page instead of a reload.
    EXPECT_EQ(testing::take_messages("zelmar_desktop::windows"),
              (std::vector<std::string>{
                  "the page process of window main ended (crashed): loading its page again",
                  fmt::format("the page process of window {} ended (crashed): loading its page again", label),
                  "the page process of window main ended (crashed), 2 times in a row: loading its page again in 1 s",
                  fmt::format("the page process of window {} ended (crashed), 2 times in a row: loading its page "
                              "again in 1 s",
                              label),
                  "the page process of window main ended (crashed), 3 times in a row: the start page with no "
                  "connection in 2 s",
                  fmt::format("the page process of window {} ended (crashed), 3 times in a row: loading its page "
                              "again in 2 s",
                              label),
              }));
}

TEST(FailedLoads, NothingWithoutMain)
{
    WebApp w;
    auto app = w.app();
    ASSERT_TRUE(w.backend().window("main"));
    // With main present, show_start_page_offline navigates it once.
    show_start_page_offline(app);  // on the main thread, "main" there: navigates
    EXPECT_EQ(w.main->navigations.size(), 1u);
    // Destroying main's view removes it from the app, so the next call has no window to act on.
    w.backend().window("main")->destroy();
    show_start_page_offline(app);  // no window: nothing, no fault
    // The second call must neither navigate nor bring a main window back.
    EXPECT_FALSE(app.window("main"));
}

}  // namespace
}  // namespace zelmar::windows
