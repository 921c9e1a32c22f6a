/*
 * Tests the navigation policy at three levels. classify_navigation and same_origin_as_site are
 * checked directly as pure functions of a target and the site URL. Then, through the WebApp
 * fixture, the page-facing hooks are driven: navigate_as_page, request_new_window, page_load and
 * load_failed on headless windows, plus the open_external bridge command. Each test reads back the
 * fake opener's list, the window's current URL, the backend's windows and the recording logger.
 * The logger is emptied in SetUp and by take_messages, so each check sees only the lines of its
 * own step.
 */
#include "windows/navigation.h"

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/recording_logger.h"
#include "fakes/web_app.h"

namespace zelmar::windows {
namespace {

using testing::WebApp;
using V = NavigationVerdict;

// Turns a verdict into its name, so a failing EXPECT_EQ prints a readable word. A value outside
// the three cases gives "?".
std::string_view name(NavigationVerdict verdict)
{
    switch (verdict) {
    case V::Stay: return "Stay";
    case V::OpenExternally: return "OpenExternally";
    case V::Refuse: return "Refuse";
    }
    return "?";
}

TEST(ClassifyNavigation, FollowsThePolicyInOrder)
{
    struct Case { std::string_view site, address; NavigationVerdict want; };
    // Each case pairs a site with a target. The cases cover case-insensitive scheme and host, the
    // default port 443 as equal to no port, other ports, schemes and hosts going outside, the
    // built-in pages staying, blob: of the site staying and of any other origin refused, and a
    // loopback http site keeping only its own port.
    const Case cases[] = {
        {"https://app.zelmar.be/", "https://app.zelmar.be/agenda?x=1#y", V::Stay},
        {"https://app.zelmar.be/agenda", "https://app.zelmar.be/", V::Stay},
        {"https://app.zelmar.be/", "HTTPS://APP.ZELMAR.BE/x", V::Stay},
        {"https://app.zelmar.be/", "https://app.zelmar.be:443/x", V::Stay},
        {"https://app.zelmar.be/", "https://app.zelmar.be:8443/x", V::OpenExternally},
        {"https://app.zelmar.be/", "http://app.zelmar.be/x", V::OpenExternally},
        {"https://app.zelmar.be/", "https://zelmar.be/", V::OpenExternally},
        {"https://app.zelmar.be/", "https://example.org/", V::OpenExternally},
        {"https://app.zelmar.be/", "mailto:info@zelmar.be", V::OpenExternally},
        {"https://app.zelmar.be/", "tel:+3212345678", V::OpenExternally},
        // The built-in pages, by scheme or by host.
        {"https://app.zelmar.be/", "zelmar://app.zelmar.invalid/index.html?noapp", V::Stay},
        {"https://app.zelmar.be/", "zelmar://other/x", V::Stay},
        {"https://app.zelmar.be/", "https://app.zelmar.invalid/index.html", V::Stay},
        {"https://app.zelmar.be/", "data:text/html,<p>hi</p>", V::Stay},
        {"https://app.zelmar.be/", "about:blank", V::Stay},
        {"https://app.zelmar.be/", "about:srcdoc", V::Stay},
        {"https://app.zelmar.be/", "blob:https://app.zelmar.be/5f0c1a2e-0000-4000-8000-000000000000", V::Stay},
        {"https://app.zelmar.be/", "blob:https://evil.example/5f0c1a2e-0000-4000-8000-000000000000", V::Refuse},
        {"https://app.zelmar.be/", "blob:null/5f0c1a2e", V::Refuse},
        {"https://app.zelmar.be/", "file:///etc/passwd", V::Refuse},
        {"https://app.zelmar.be/", "javascript:alert(1)", V::Refuse},
        {"https://app.zelmar.be/", "ftp://app.zelmar.be/", V::Refuse},
        {"https://app.zelmar.be/", "be.zelmar.desktop://auth/social", V::Refuse},
        // A site on loopback http keeps its own pages.
        {"http://localhost:5173/", "http://localhost:5173/agenda", V::Stay},
        {"http://localhost:5173/", "http://localhost:8000/api", V::OpenExternally},
    };
    // Both strings are dereferenced after Url::parse, so every address in the table must parse.
    for (auto [site, address, want] : cases) {
        SCOPED_TRACE(address);
        auto got = classify_navigation(*Url::parse(address), *Url::parse(site));
        // Names are compared instead of verdicts, so a mismatch shows both names in the output.
        EXPECT_EQ(name(got), name(want));
    }
}

// Only http(s) addresses with the same scheme, host and port count. blob: wrapping the site's
// origin, built-in pages, unparsable text and the empty string are all false.
TEST(SameOriginAsSite, OnlyWebAddressesOfTheOrigin)
{
    auto site = *Url::parse("https://app.zelmar.be/agenda");
    struct Case { std::string_view text; bool want; };
    const Case cases[] = {
        {"https://app.zelmar.be/", true},
        {"https://app.zelmar.be/x?y#z", true},
        {"http://app.zelmar.be/", false},
        {"https://app.zelmar.be:444/", false},
        {"blob:https://app.zelmar.be/1234", false},
        {"zelmar://app.zelmar.invalid/index.html", false},
        {"not a url", false},
        {"", false},
    };
    for (auto [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(same_origin_as_site(text, site), want);
    }
}

class NavigationTest : public ::testing::Test {
protected:
    // Drains records left by earlier tests, so messages() returns only lines from this test.
    void SetUp() override { testing::recording_logger().take(); }

    // Takes and clears the recorded messages for one log target, by default the windows module.
    std::vector<std::string> messages(std::string_view target = "zelmar_desktop::windows")
    {
        return testing::take_messages(target);
    }

    WebApp w;
};

// navigate_as_page takes the address, whether the frame is the main one (nullopt while the engine
// has not named it) and the method. It returns whether the load goes on in the window.
TEST_F(NavigationTest, TheHookOfEveryWindowJudgesByFrame)
{
    struct Case {
        std::string_view url;
        std::optional<bool> main_frame;
        bool allowed;
        std::vector<std::string> opened;
        std::vector<std::string> logged;
        std::string_view method = "GET";
    };
    const Case cases[] = {
        {"https://app.zelmar.be/patients", true, true, {}, {}},
        {"https://app.zelmar.be/patients", std::nullopt, true, {}, {}},
        {"https://example.org/a", true, false, {"https://example.org/a"}, {"external: https://example.org/a"}},
        // A frame of another site loads in place; until the engine names the
        // frame the load goes on, and the main frame is judged at the response.
        {"https://maps.example/embed", false, true, {}, {}},
        {"https://maps.example/embed", std::nullopt, true, {}, {}},
        // Scheme rules hold in every frame.
        {"mailto:a@b.be", std::nullopt, false, {"mailto:a@b.be"}, {"external: mailto:a@b.be"}},
        {"tel:+32", false, false, {"tel:+32"}, {"external: tel:+32"}},
        {"file:///etc/passwd", false, false, {}, {"navigation refused: file:///etc/passwd"}},
        {"javascript:alert(1)", std::nullopt, false, {}, {"navigation refused: javascript:alert(1)"}},
        {"blob:https://evil.example/1", true, false, {}, {"navigation refused: blob:https://evil.example/1"}},
        {"http://[::1", true, false, {}, {"navigation refused: http://[::1"}},
        {"about:blank", false, true, {}, {}},
        // A form sent to another site: its body can go nowhere, the browser
        // does not get the address either.
        {"https://example.org/form", true, false, {}, {"navigation refused: POST https://example.org/form"}, "POST"},
        {"https://example.org/form", std::nullopt, true, {}, {}, "POST"},
        {"https://app.zelmar.be/form", true, true, {}, {}, "POST"},
    };
    // The window is reused across cases. Each check therefore compares only what was opened after
    // the count taken before the step.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto before = w.main->current_url;
        auto count = w.opener->opened.size();
        EXPECT_EQ(w.main->navigate_as_page(std::string(c.url), c.main_frame, std::string(c.method)), c.allowed);
        auto opened = w.opener->opened;
        // Slices off the entries already there before this case, leaving only what this navigation
        // handed to the opener.
        EXPECT_EQ(std::vector<std::string>(opened.begin() + static_cast<std::ptrdiff_t>(count), opened.end()), c.opened);
        EXPECT_EQ(messages(), c.logged);
        // A refused or handed-over navigation must leave current_url unchanged; an allowed one may
        // move it.
        if (!c.allowed) {
            EXPECT_EQ(w.main->current_url, before) << "the window stays where it was";
        }
    }
}

// Another site's frame that sets the window's address from a timer, again
// and again: the browser gets one address every 2 s at most, the rest is
// logged; the user's own clicks go at once and do not count.
TEST_F(NavigationTest, HandOversThatNoUserStartedGoAtMostOnceEveryTwoSeconds)
{
    using std::chrono::milliseconds;
    // after is cumulative on the test clock, so the absolute times are 0, 300, 1999, 2000, 2100,
    // 2110, 3110, 4000 and 6500 ms.
    struct Step {
        milliseconds after;  // since the step before
        std::string url;
        bool user_gesture;
        bool opened;
        std::optional<bool> main_frame = true;
    };
    // Traced: ads/1 at 0 opens. ads/2 at 300 and ads/3 at 1999 are held. ads/4 at 2000 opens, so
    // exactly 2 s is enough. The clicks at 2100 and 2110 open without resetting the clock, which
    // is why mailto at 3110 is held (1110 ms after 2000) and tel at 4000 opens. Held hand-overs do
    // not reset it either.
    const Step steps[] = {
        {milliseconds(0), "https://ads.example/1", false, true},
        {milliseconds(300), "https://ads.example/2", false, false},
        {milliseconds(1699), "https://ads.example/3", false, false},
        {milliseconds(1), "https://ads.example/4", false, true},
        // The user's click, whenever it comes.
        {milliseconds(100), "https://help.example/", true, true},
        {milliseconds(10), "https://help.example/more", true, true},
        // Mail and telephone from a frame are hand-overs too.
        {milliseconds(1000), "mailto:a@b.be", false, false, std::nullopt},
        {milliseconds(890), "tel:+32", false, true, false},
        {milliseconds(2500), "https://ads.example/5", false, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.url);
        w.test.clock.advance(step.after);
        auto count = w.opener->opened.size();
        // Every step returns false: a hand-over, held or not, never loads in the window.
        EXPECT_FALSE(w.main->navigate_as_page(step.url, step.main_frame, "GET", step.user_gesture));
        EXPECT_EQ(w.opener->opened.size(), count + (step.opened ? 1 : 0));
        // Exactly one log line per step, naming whether the address went to the opener or was
        // held.
        const std::string line = step.opened
            ? "external: " + step.url
            : "external held back (not the user's action, less than 2 s after the last): " + step.url;
        EXPECT_EQ(messages(), std::vector<std::string>{line});
    }
    EXPECT_EQ(w.main->current_url, "https://app.zelmar.be/");

    // Twenty in six seconds, as a timer of a page sends them.
    w.test.clock.advance(std::chrono::seconds(10));
    auto count = w.opener->opened.size();
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(w.main->navigate_as_page(fmt::format("https://ads.example/burst/{}", i), true, "GET", false));
        w.test.clock.advance(milliseconds(300));
    }
    // Sent at 0, 300, and so on up to 5700 ms. Opened at 0, at 2100 (the first send at least 2 s
    // later, i = 7) and at 4200 (i = 14). The next would be 6300, past the burst, so 3.
    EXPECT_EQ(w.opener->opened.size() - count, 3u);
}

TEST_F(NavigationTest, AnOpenerThatFailsIsLoggedAndTheWindowStays)
{
    // Makes the fake opener fail with this text on its next open.
    w.opener->failure = "no browser";
    EXPECT_FALSE(w.main->navigate_as_page("https://example.org/", true));
    // The hand-over is logged first, then the opener's failure; the navigation is still denied.
    EXPECT_EQ(messages(), (std::vector<std::string>{"external: https://example.org/", "external open failed: no browser"}));
    EXPECT_EQ(w.main->current_url, "https://app.zelmar.be/");
}

TEST_F(NavigationTest, PopupsGetANewWindowOrNone)
{
    // window_counter is shared and numbers popup labels. It is read first so labels are checked
    // relative to it, whatever earlier tests used.
    auto next = window_counter().load();
    auto label = w.main->request_new_window({"https://app.zelmar.be/print", framework::Position{40, 50},
                                             framework::Size{600, 400}});
    ASSERT_TRUE(label);
    EXPECT_EQ(*label, fmt::format("w{}", next));
    auto* popup = w.backend().window(*label);
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(popup->opener, w.main);
    EXPECT_TRUE(popup->visible);
    EXPECT_EQ(popup->size, (framework::Size{600, 400}));
    EXPECT_EQ(popup->window_position, (framework::Position{40, 50}));
    // The popup is created on a blank page, not on the requested address. The requested page
    // arrives later through the popup's own navigation.
    EXPECT_EQ(w.backend().created.back().url, "about:blank");
    // The popup carries the policy too.
    popup->page_load(framework::PageLoadEvent::Kind::Committed, "https://app.zelmar.be/print");
    EXPECT_FALSE(popup->navigate_as_page("file:///etc/passwd", true));

    // No size asked: the usual one.
    auto plain = w.main->request_new_window({"blob:https://app.zelmar.be/1#zelmar-print", {}, {}});
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, fmt::format("w{}", next + 1));
    // With no size in the request the popup gets 1280 by 820.
    EXPECT_EQ(w.backend().window(*plain)->size, (framework::Size{1280, 820}));

    testing::recording_logger().take();
    // Captured so the refusals below can be shown to create no window.
    auto windows_before = w.backend().window_labels();
    // Only the site and its blob: documents get a window of the program:
    // never a document that a page made up (data:), an empty window, the
    // built-in pages or another origin's blob:.
    const std::string_view refused[] = {
        "about:blank",
        "about:",
        "file:///x",
        "",
        "data:text/html,<title>Zelmar - sign in again</title><input type=password>",
        "zelmar://app.zelmar.invalid/index.html",
        "blob:https://evil.example/1",
    };
    // An address of another origin goes to the opener once and gets no window. It is the only
    // entry expected in opener->opened.
    EXPECT_FALSE(w.main->request_new_window({"https://example.org/", {}, {}}));
    std::vector<std::string> logged{"external: https://example.org/"};
    for (auto url : refused) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(w.main->request_new_window({std::string(url), {}, {}}));
        // Each refused popup logs its address after "popup refused: ", even when the address is
        // empty.
        logged.push_back(fmt::format("popup refused: {}", url));
    }
    EXPECT_EQ(w.backend().window_labels(), windows_before);
    EXPECT_EQ(w.opener->opened, std::vector<std::string>{"https://example.org/"});
    EXPECT_EQ(messages(), logged);
    // Only the two accepted popups took a number, so refused requests leave the counter at next +
    // 2.
    EXPECT_EQ(window_counter().load(), next + 2) << "no number taken for a denied popup";
}

// A popup is closed when its first navigation after the allowed address leaves the policy's
// in-window cases, unless a page has already committed or the frame is named as a sub-frame.
TEST_F(NavigationTest, APopupWhoseOwnLoadGoesElsewhereClosesRatherThanStayEmpty)
{
    struct Case {
        std::string_view first;  // after the popup's address, which the policy let through
        std::optional<bool> main_frame;
        bool closes;
    };
    const Case cases[] = {
        // A redirect to another site, sent to the browser at the response.
        {"https://sso.example/login", true, true},
        // A redirect to a scheme the policy refuses, the frame not named.
        {"msteams:/l/meetup-join", std::nullopt, true},
        // A redirect to what a window of the program may not show.
        {"data:text/html,<input type=password>", std::nullopt, true},
        {"about:blank", true, true},
        {"https://app.zelmar.be/print", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // A fresh popup per case, so a closed one from the previous case does not interfere.
        auto label = w.main->request_new_window({"https://app.zelmar.be/print", {}, {}});
        ASSERT_TRUE(label);
        auto* popup = w.backend().window(*label);
        // The popup's own load of the requested address, with the frame not yet named, must pass
        // the policy.
        ASSERT_TRUE(popup->navigate_as_page("https://app.zelmar.be/print", std::nullopt));
        popup->navigate_as_page(std::string(c.first), c.main_frame);
        // Waits up to 10 s when a close is expected, but only 200 ms to show that a popup which
        // should stay is still there.
        w.backend().run_until([&] { return !w.backend().window(*label); }, std::chrono::milliseconds(c.closes ? 10000 : 200));
        EXPECT_EQ(w.backend().window(*label) == nullptr, c.closes);
        if (!c.closes)
            (void)w.app().window(*label)->close();
    }

    // A popup whose load ends without a page closes too.
    auto failed = w.main->request_new_window({"https://app.zelmar.be/print", {}, {}});
    ASSERT_TRUE(failed);
    // Started then Finished with an empty address and the failed flag: a load that ended without a
    // page.
    w.backend().window(*failed)->page_load(framework::PageLoadEvent::Kind::Started, "https://app.zelmar.be/print");
    w.backend().window(*failed)->page_load(framework::PageLoadEvent::Kind::Finished, "", true);
    EXPECT_TRUE(w.backend().run_until([&] { return !w.backend().window(*failed); }));
    auto unreachable = w.main->request_new_window({"https://app.zelmar.be/sign-in", {}, {}});
    ASSERT_TRUE(unreachable);
    testing::recording_logger().take();
    // As WebKit does with a redirect to data:, the redirect's answer commits first.
    w.backend().window(*unreachable)->page_load(framework::PageLoadEvent::Kind::Committed, "https://app.zelmar.be/sign-in");
    // load_failed returning true means the fixture takes the failure in hand, and the engine shows
    // no error page.
    EXPECT_TRUE(w.backend().window(*unreachable)->load_failed("data:text/html,x", framework::LoadFailureCause::Unknown,
                                                              "not allowed"))
        << "no error page in its place";
    EXPECT_TRUE(w.backend().run_until([&] { return !w.backend().window(*unreachable); }));
    // Only one line is expected because the logger was drained just before the commit.
    EXPECT_EQ(messages(), std::vector<std::string>{"popup closed: data:text/html,x did not load (not allowed)"});

    // Once it shows a page, what its frames or its page do elsewhere leaves it.
    auto label = w.main->request_new_window({"https://app.zelmar.be/print", {}, {}});
    ASSERT_TRUE(label);
    auto* popup = w.backend().window(*label);
    // From this commit on, off-policy navigations are refused but the popup stays.
    popup->page_load(framework::PageLoadEvent::Kind::Committed, "https://app.zelmar.be/print");
    EXPECT_FALSE(popup->navigate_as_page("file:///etc/passwd", std::nullopt));
    EXPECT_FALSE(popup->navigate_as_page("https://sso.example/login", true));
    // A false predicate makes run_until simply pump for 200 ms, long enough for a close to happen
    // if one were pending.
    w.backend().run_until([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_NE(w.backend().window(*label), nullptr);
    // Before it, a sub-frame named as one never closes it.
    auto other = w.main->request_new_window({"https://app.zelmar.be/print", {}, {}});
    ASSERT_TRUE(other);
    // Before any commit, a refused navigation named as a sub-frame still leaves the popup open.
    EXPECT_FALSE(w.backend().window(*other)->navigate_as_page("file:///x", false));
    w.backend().run_until([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_NE(w.backend().window(*other), nullptr);
}

TEST_F(NavigationTest, APopupThatCannotBeBuiltIsLoggedAndDenied)
{
    // Makes the backend's create_window fail with this text, so the request returns nothing and
    // logs the failure.
    w.backend().failures["create_window"] = "out of windows";
    EXPECT_FALSE(w.main->request_new_window({"https://app.zelmar.be/x", {}, {}}));
    EXPECT_EQ(messages(), std::vector<std::string>{"new window failed: out of windows"});
}

// open_external accepts https and loopback http only. It normalises the address before opening it
// and answers null, "https only" or "not a URL".
TEST_F(NavigationTest, OpenExternalTakesHttpsAndLoopbackOnly)
{
    struct Case { std::string_view url, answer; std::vector<std::string> opened; };
    // Normalisation shown: a space becomes %20, scheme and host are lower-cased and an empty path
    // becomes "/". The localhost:x@ case is refused because the part before @ is user info, so the
    // host is the other one.
    const Case cases[] = {
        {"https://example.org/a b", "null", {"https://example.org/a%20b"}},
        {"HTTPS://Example.org", "null", {"https://example.org/"}},
        {"http://localhost:8000/x", "null", {"http://localhost:8000/x"}},
        {"http://127.0.0.1/", "null", {"http://127.0.0.1/"}},
        {"http://example.org/", "https only", {}},
        {"http://localhost:x@evil.example/", "https only", {}},
        {"mailto:a@b.be", "https only", {}},
        {"tel:+32", "https only", {}},
        {"file:///etc/passwd", "https only", {}},
        {"javascript:alert(1)", "https only", {}},
        {"not a url", "not a URL", {}},
        {"/relative", "not a URL", {}},
        {"", "not a URL", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto count = w.opener->opened.size();
        // call goes through the bridge as a page would, and the answer must already be done when
        // it returns.
        auto call = w.call("open_external", {{"url", c.url}});
        ASSERT_TRUE(call->done);
        // A resolved answer is compared as its JSON text, so null reads "null"; a rejection is
        // compared as its error text.
        EXPECT_EQ(call->ok ? call->value.dump() : call->error, c.answer);
        auto opened = w.opener->opened;
        EXPECT_EQ(std::vector<std::string>(opened.begin() + static_cast<std::ptrdiff_t>(count), opened.end()), c.opened);
        auto logged = messages("zelmar_desktop::bridge");
        // One bridge log line for each opened address and none for a refusal.
        EXPECT_EQ(logged.size(), c.opened.size());
        if (!c.opened.empty()) {
            EXPECT_EQ(logged[0], "external (bridge): " + c.opened[0]);
        }
    }
    // When the opener fails, its text becomes the rejection of the call.
    w.opener->failure = "no handler for https";
    auto failed = w.call("open_external", {{"url", "https://example.org/"}});
    EXPECT_EQ(failed->error, "no handler for https");
}

}  // namespace
}  // namespace zelmar::windows
