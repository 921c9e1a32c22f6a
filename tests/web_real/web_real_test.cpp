// The web windows against WebKitGTK: page commands through the real bridge
// transport, page events, deep links, the navigation policy, popups and the
// return to the start page.

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/page_events.h"
#include "fakes/recording_logger.h"
#include "fakes/scoped_env.h"
#include "fakes/temp_folder.h"
#include "framework/deep_link.h"
#include "framework/page_channel.h"
#include "web_real/web_real_harness.h"
#include "windows/page_load.h"
#include "windows/web_windows.h"

namespace zelmar::testing {
namespace {

using nlohmann::json;

class WebRealTest : public ::testing::Test {
protected:
    // The root route is set before start(), so the main window's first load already finds the
    // recording page; a failing assertion here ends the test before its body runs.
    void SetUp() override
    {
        w.site.route("GET", "/", HttpResponse::html(recording_page()));
        ASSERT_TRUE(w.start());
        auto made = w.open_main(w.site.url("/"));
        ASSERT_TRUE(made) << made.error().text;
        main = *made;
        ASSERT_TRUE(w.wait_loaded(main, w.site.url("/")));
    }

    // What the page's listeners recorded.
    std::string seen(const framework::Window& window)
    {
        // run_page_script answers with the result as JSON text; a failed script gives a fixed text
        // that matches no expected list and shows in the failure message.
        return run_page_script(window, "return window.seen").value_or("(no answer)");
    }

    RealWebApp w;
    framework::Window main;
};

TEST_F(WebRealTest, ACommandResolvesAndAFailureRejectsWithPlainText)
{
    // The first call resolves with null, the plain-http address is refused with a plain string
    // rather than an Error object, and a scheme-relative path for a new window is refused as not a
    // site path.
    auto answer = run_page_script(main, R"(
        const opened = await zelmarDesktop.openExternal("https://example.org/x");
        let refused;
        try { await zelmarDesktop.openExternal("http://example.org/"); } catch (e) { refused = e; }
        let path;
        try { await zelmarDesktop.openWindow("//evil.example/"); } catch (e) { path = e; }
        return [opened, typeof refused, refused, path];)");
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(*answer, R"([null,"string","https only","a path on the site only"])");
    // Only the https address reached the opener.
    EXPECT_EQ(w.opener->opened, std::vector<std::string>{"https://example.org/x"});
}

TEST_F(WebRealTest, EventsReachEveryWindow)
{
    auto extra = windows::open_extra_window(w.app(), *Url::parse(w.site.url("/")));
    ASSERT_TRUE(extra);
    ASSERT_TRUE(w.wait_loaded(*extra, w.site.url("/")));
    // Emitting from another thread checks that events sent off the main thread still reach the
    // pages; the quoted name checks the detail arrives as an object with its escapes intact.
    std::thread sender([app = w.app()] {
        bridge::emit_to_all_windows(app, bridge::PageEvent::Workstation, std::string(R"({"paired":true,"name":"Desk \"1\""})"));
    });
    sender.join();
    const std::string want = R"([["zelmar-desktop:workstation",{"paired":true,"name":"Desk \"1\""}]])";
    for (const auto& window : {main, *extra}) {
        SCOPED_TRACE(window.label());
        // Delivery needs the main context pumped, so each window is polled until its list matches.
        EXPECT_TRUE(pump_until([&] { return seen(window) == want; })) << seen(window);
    }
}

TEST_F(WebRealTest, ASecondStartsSocialSignInLinkReachesTheSitePage)
{
    // Hidden first, so the test also shows that the link brings the window back.
    ASSERT_TRUE(main.hide());
    // What the single-instance hand-over does with a later start's arguments.
    auto links = w.app().state<framework::DeepLinks>();
    ASSERT_TRUE(links->handle_cli(std::vector<std::string>{
        "/usr/bin/zelmar-desktop", "be.zelmar.desktop://auth/social?code=a%2Bb+c&provider=google&code=x"}));
    // The percent-escaped plus decodes to a plus and the bare plus to a space, and of the two code
    // parameters only the first reaches the page.
    const std::string want = R"([["zelmar-desktop:social",{"code":"a+b c","provider":"google"}]])";
    EXPECT_TRUE(pump_until([&] { return seen(main) == want; })) << seen(main);
    EXPECT_EQ(main.is_visible().value_or(false), true);
}

TEST_F(WebRealTest, ALinkToAnotherOriginGoesToTheSystemAndTheWindowStays)
{
    auto other_page = w.other.url("/elsewhere");
    w.other.route("GET", "/elsewhere", HttpResponse::html("<title>elsewhere</title>"));
    // A click on a real anchor goes through the navigation policy as a user's link would.
    auto clicked = run_page_script(main, fmt::format(R"(
        const a = document.createElement("a");
        a.href = "{}";
        a.textContent = "out";
        document.body.append(a);
        a.click();
        return true;)", other_page));
    ASSERT_TRUE(clicked) << clicked.error().text;
    EXPECT_TRUE(pump_until([&] { return !w.opener->opened.empty(); }));
    EXPECT_EQ(w.opener->opened, std::vector<std::string>{other_page});
    // Gives a navigation that should not happen time to happen before the address is checked.
    pump_for(std::chrono::milliseconds(300));
    EXPECT_EQ(w.view_url(main), w.site.url("/"));
    EXPECT_EQ(seen(main), "[]") << "the same document, still there";
    EXPECT_TRUE(w.other.requests("/elsewhere").empty()) << "the window asked the other site itself";
}

TEST_F(WebRealTest, WindowOpenGivesANewWindowAtTheRequestedSize)
{
    w.site.route("GET", "/popup", HttpResponse::html(recording_page("popup")));
    // Labels are w followed by the counter, so reading it first predicts the popup's label.
    auto next = windows::window_counter().load();
    auto opened = run_page_script(main, R"(
        window.open("/popup", "_blank", "width=700,height=650");
        return true;)");
    ASSERT_TRUE(opened) << opened.error().text;
    auto label = fmt::format("w{}", next);
    ASSERT_TRUE(pump_until([&] { return w.app().window(label).has_value(); }));
    auto popup = *w.app().window(label);
    ASSERT_TRUE(w.wait_loaded(popup, w.site.url("/popup")));
    // The size comes from the features string passed to window.open.
    EXPECT_EQ(popup.inner_size().value_or(framework::Size{}), (framework::Size{700, 650}));
    EXPECT_EQ(popup.is_visible().value_or(false), true);
    auto bridge = run_page_script(popup, "return typeof window.zelmarDesktop");
    EXPECT_EQ(bridge.value_or(""), R"("object")") << "the popup's pages have the bridge";

    // An empty window is denied.
    ASSERT_TRUE(run_page_script(main, R"(return window.open("about:blank") === null;)"));
    pump_for(std::chrono::milliseconds(300));
    // After the wait the next label is still unused.
    EXPECT_FALSE(w.app().window(fmt::format("w{}", next + 1)));
}

TEST_F(WebRealTest, APopupThatTheSiteSendsElsewhereClosesAndTheBrowserGetsTheAddress)
{
    const std::string elsewhere = w.other.url("/login");
    w.other.route("GET", "/login", HttpResponse::html("<title>elsewhere</title>"));
    // The site answers the popup's first request with a redirect to the other origin.
    w.site.route("GET", "/sign-in", HttpResponse{.status = 302, .headers = {{"Location", elsewhere}}});
    auto next = windows::window_counter().load();
    ASSERT_TRUE(run_page_script(main, R"(window.open("/sign-in", "_blank"); return true;)"));
    auto label = fmt::format("w{}", next);
    ASSERT_TRUE(pump_until([&] { return w.app().window(label).has_value(); }));
    EXPECT_TRUE(pump_until([&] { return !w.opener->opened.empty(); }));
    EXPECT_EQ(w.opener->opened, std::vector<std::string>{elsewhere});
    // The popup, having nothing of the site to show, is closed once the address has been handed
    // over.
    EXPECT_TRUE(pump_until([&] { return !w.app().window(label).has_value(); })) << "no empty window stays";
    EXPECT_TRUE(w.other.requests("/login").empty()) << "the window never loaded it";
}

TEST_F(WebRealTest, AForeignFrameLoadsInPlace)
{
    // The frame's document asks for a picture, which happens only if the frame really loaded.
    w.other.route("GET", "/frame", HttpResponse::html(R"(<img src="/pixel">)"));
    w.other.route("GET", "/pixel", HttpResponse::text("x"));
    auto added = run_page_script(main, fmt::format(R"(
        const frame = document.createElement("iframe");
        frame.src = "{}";
        document.body.append(frame);
        return true;)", w.other.url("/frame")));
    ASSERT_TRUE(added) << added.error().text;
    // The frame's document was shown: it asked for its picture.
    EXPECT_TRUE(pump_until([&] { return !w.other.requests("/pixel").empty(); }));
    // A frame is not a top-level navigation, so nothing goes to the system opener and the main
    // address stays.
    EXPECT_TRUE(w.opener->opened.empty());
    EXPECT_EQ(w.view_url(main), w.site.url("/"));
    auto bridge = run_page_script(main, "return typeof window.zelmarDesktop");
    EXPECT_EQ(bridge.value_or(""), R"("object")");
}

TEST_F(WebRealTest, AForeignFramesLargePostsAreRefusedWhileTheSitePageIsAnswered)
{
    // The frame posts four texts of 20 MB without the view's secret, one
    // after the other, and tells the site page when it starts and when it is
    // done, with what each post got.
    w.other.route("GET", "/frame", HttpResponse::html(R"(<!doctype html><script>
        const handler = window.webkit.messageHandlers.zelmar;
        const text = '{"cmd":"offline_cache_write","args":{"cache":"' + 'x'.repeat(20 * 1024 * 1024) + '"}}';
        (async () => {
          parent.postMessage("starting", "*");
          const got = [];
          for (let i = 0; i < 4; i++) {
            try { got.push(await handler.postMessage(text)); } catch (e) { got.push(String(e)); }
          }
          parent.postMessage(JSON.stringify(got), "*");
        })();
        </script>)"));
    // The page waits for the frame to start, then keeps calling a command that is always refused
    // with the https text until the frame reports, showing the bridge still answers the site page
    // while the large posts are handled; the do-while makes at least one such call. Braces are
    // doubled because the script passes through fmt.
    auto answer = run_page_script(main, fmt::format(R"(
        let posts = null, started = false;
        addEventListener("message", (event) => {{
          if (event.data === "starting") started = true; else posts = JSON.parse(event.data);
        }});
        const frame = document.createElement("iframe");
        frame.src = "{}";
        document.body.append(frame);
        while (!started) await new Promise((r) => setTimeout(r, 5));
        const answers = [];
        do {{
          try {{ await zelmarDesktop.openExternal("http://example.org/"); answers.push("resolved"); }}
          catch (e) {{ answers.push(e); }}
        }} while (posts === null);
        answers.push(await zelmarDesktop.setBadge(0));
        return [posts, answers.slice(0, -1).every((a) => a === "https only"), answers.at(-1)];)",
                                                    w.other.url("/frame")),
                                  120s);
    // The answer holds the four post results, whether every repeated command got the https
    // refusal, and setBadge's null result; the 120 second timeout covers four posts of 20 MB.
    ASSERT_TRUE(answer) << answer.error().text;
    // The frame catches each refused post as an Error, whose String form is this prefix and the
    // refusal text, encoded here as a JSON string.
    const std::string refused = "\"Error: " + std::string(framework::refused_message_text) + "\"";
    EXPECT_EQ(*answer, fmt::format("[[{0},{0},{0},{0}],true,null]", refused));
    // None of the refused openExternal calls reached the opener.
    EXPECT_TRUE(w.opener->opened.empty());
}

TEST(WebRealStartPage, MainOnAClosedPortOfTheSiteGoesBackToTheStartPage)
{
    // A port that answered once and is closed now: the site is out of reach.
    std::string site_url;
    {
        // A server opened and destroyed within this scope leaves a port that once answered and is
        // now closed.
        HttpServer gone;
        site_url = gone.url("/agenda");
    }
    RealWebApp w;
    // The closed address is given as the site, so the program treats it as its own site.
    ASSERT_TRUE(w.start(site_url));
    auto main = w.open_main(site_url);
    ASSERT_TRUE(main) << main.error().text;
    // The prefix match waits for the offline start page rather than for any document.
    ASSERT_TRUE(w.wait_loaded(*main, windows::start_page_offline_url())) << w.view_url(*main);
    EXPECT_EQ(w.view_url(*main), "zelmar://app.zelmar.invalid/index.html?noapp");
    // The start page, without reading the cache, shows its card.
    EXPECT_TRUE(pump_until([&] {
        // Polled because the card's hidden attribute may clear only after the start page has
        // loaded.
        return run_page_script(*main, R"(return !document.getElementById("offline").hidden;)").value_or("") ==
               "true";
    }));
}

TEST(WebRealStartPage, TheCardSpeaksTheWebViewsFirstLanguage)
{
    struct Case {
        std::vector<std::string> languages;
        std::string title, retry;
    };
    // The first language of each list decides the card's text; a regional tag such as fr-BE still
    // gives the French text.
    const Case cases[] = {
        {{"nl", "en-US"}, "Geen verbinding", "Opnieuw proberen"},
        {{"fr-BE", "nl-BE"}, "Pas de connexion", "R\u00e9essayer"},
    };
    std::string site_url;
    {
        // One closed port serves every case.
        HttpServer gone;
        site_url = gone.url("/agenda");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // A fresh program for each case, since the languages take effect when start() builds the
        // backend.
        RealWebApp w;
        w.languages = c.languages;
        ASSERT_TRUE(w.start(site_url));
        auto main = w.open_main(site_url);
        ASSERT_TRUE(main) << main.error().text;
        ASSERT_TRUE(w.wait_loaded(*main, windows::start_page_offline_url())) << w.view_url(*main);
        ASSERT_TRUE(pump_until([&] {
            return run_page_script(*main, R"(return !document.getElementById("offline").hidden;)").value_or("") ==
                   "true";
        }));
        auto shown = run_page_script(*main, R"(return [document.getElementById("title").textContent,
                                                       document.getElementById("retry").textContent];)");
        // The page answers in JSON text, so the expected pair is encoded the same way.
        EXPECT_EQ(shown.value_or(""), json({c.title, c.retry}).dump());
    }
}

TEST(WebRealWithoutTheTopFrameRule, AFormToAnotherOriginIsRefusedBeforeItLeaves)
{
    // The engine can compile the rule nowhere: the program's private
    // temporary folder is a path under a file.
    TempFolder scratch;
    // A plain file, so no folder can be made under it.
    write_file(scratch / "file", "");
    ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", (scratch / "file" / "run").string());
    auto& logged = recording_logger();
    // Drops earlier records so was_logged sees only this test's.
    logged.take();
    // True when any recorded message begins with the given text.
    auto was_logged = [&](std::string_view start) {
        return std::ranges::any_of(logged.records(), [&](const auto& record) { return record.message.starts_with(start); });
    };

    RealWebApp w;
    const std::string form = w.other.url("/form");
    w.other.route("POST", "/form", HttpResponse::html("<title>posted</title>"));
    // The form posts to the other origin, whose route would record the request if one were made.
    w.site.route("GET", "/", HttpResponse::html(recording_page(fmt::format(
                                 R"(<form id="form" method="post" action="{}"><input name="a" value="b"></form>)", form))));
    ASSERT_TRUE(w.start());
    auto main = w.open_main(w.site.url("/"));
    ASSERT_TRUE(main) << main.error().text;
    ASSERT_TRUE(w.wait_loaded(*main, w.site.url("/")));
    // The failure to make the rule is only logged, and the program still loads the site.
    EXPECT_TRUE(was_logged("top-frame rule not made: "));

    ASSERT_TRUE(run_page_script(*main, R"(document.getElementById("form").submit(); return true;)"));
    // Without the rule, the navigation policy must refuse the POST itself, logging its method and
    // address.
    EXPECT_TRUE(pump_until([&] { return was_logged("navigation refused: POST " + form); }));
    EXPECT_TRUE(w.other.requests("/form").empty()) << "the form's body went to the other site";
    EXPECT_TRUE(w.opener->opened.empty());
    // The window stays on the site page.
    EXPECT_EQ(w.view_url(*main), w.site.url("/"));
}

}  // namespace
}  // namespace zelmar::testing
