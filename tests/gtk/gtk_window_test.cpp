// The GTK backend against the real WebKitGTK, under Xvfb: pages from a
// loopback server, built-in pages, the page bridge's transport, and the
// window's hooks and operations.

#include <atomic>
#include <mutex>

#include <glib.h>
#include <gtest/gtest.h>

#include "framework/assets.h"
#include "framework/page_channel.h"
#include "gtk/gtk_harness.h"
#include "support/http_server.h"

namespace zelmar::testing {
namespace {

using framework::Window;
using framework::WindowHooks;

// A page that records the events of the load in its title.
constexpr std::string_view hello_page = "<!doctype html><title>hello</title><p>hello</p>";

// Collects each hook's arguments in arrival order. The hooks capture this, so a Recorded must
// outlive any window it is given to; the navigation hook returns true for every request and the
// load-failed hook returns false.
struct Recorded {
    std::vector<framework::NavigationRequest> navigations;
    std::vector<framework::PageLoadEvent> loads;
    std::vector<framework::LoadFailure> failures;
    std::vector<std::string> titles;
    std::vector<double> zooms;
    std::vector<framework::WindowEvent::Kind> events;

    WindowHooks hooks()
    {
        WindowHooks hooks;
        hooks.on_navigation = [this](const Window&, const framework::NavigationRequest& request) {
            navigations.push_back(request);
            return true;
        };
        hooks.on_page_load = [this](const Window&, const framework::PageLoadEvent& event) { loads.push_back(event); };
        hooks.on_load_failed = [this](const Window&, const framework::LoadFailure& failure) {
            failures.push_back(failure);
            return false;
        };
        hooks.on_title_changed = [this](const Window&, const std::string& title) { titles.push_back(title); };
        hooks.on_zoom_changed = [this](const Window&, double zoom) { zooms.push_back(zoom); };
        hooks.on_event = [this](const Window&, framework::WindowEvent& event) { events.push_back(event.kind); };
        return hooks;
    }
    // Only a Finished event for exactly this url counts; a Started event for the same url is not
    // enough.
    bool finished(std::string_view url) const
    {
        for (const auto& load : loads)
            if (load.kind == framework::PageLoadEvent::Kind::Finished && load.url == url)
                return true;
        return false;
    }
};

// site is declared before app, so app is destroyed first and the server outlives every window that
// loads from it.
class GtkWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // handle becomes the app's command handler and the loopback site's origin is passed to
        // allow; either failing stops the test before its body runs.
        ASSERT_TRUE(app.start([this](framework::Invocation& call) { return handle(call); }));
        ASSERT_TRUE(app.allow(site.origin()));
    }

    // The commands of these tests: "echo" answers its arguments, "refuse"
    // rejects with a plain text, or with one that holds a byte that is no
    // UTF-8 ({"with": "bytes"}) or a NUL ({"with": "nul"}), as a system text
    // can.
    bool handle(framework::Invocation& call)
    {
        {
            // commands is written under m_mutex, so it stays consistent should the handler be
            // called from another thread.
            std::lock_guard lock(m_mutex);
            commands.push_back(call.command);
        }
        if (call.command == "echo") {
            // A raw body is answered with its bytes and its A header (empty when absent); a JSON
            // body is answered unchanged, so {text: 'héllo', n: [1, 2]} comes back with the same
            // members.
            if (auto* raw = std::get_if<framework::RawBody>(&call.body))
                call.responder.resolve({{"bytes", raw->bytes}, {"a", raw->header("A").value_or("")}});
            else
                call.responder.resolve(std::get<framework::Json>(call.body));
            return true;
        }
        if (call.command == "refuse") {
            const auto& args = std::get<framework::Json>(call.body);
            // Calling refuse without arguments gives a body that is not an object, so with stays
            // empty and the plain text is chosen.
            const std::string with = args.is_object() ? args.value("with", "") : "";
            using namespace std::string_view_literals;
            // The sv literals keep the embedded NUL: "cut\0short"sv has 9 characters, where a
            // plain char pointer would stop after "cut".
            call.responder.reject(with == "bytes" ? "no folder /home/j\xF6rg"sv
                                  : with == "nul" ? "cut\0short"sv
                                                  : R"(not "today" \ é)"sv);
            return true;
        }
        // Any other command returns false, which the page sees as a rejection carrying
        // not_found_text for that command.
        return false;
    }

    HttpServer site;
    GtkTestApp app;
    std::mutex m_mutex;
    std::vector<std::string> commands;
};

TEST_F(GtkWindowTest, LoadsAPageFromTheLoopbackServerWithItsHooks)
{
    site.route("GET", "/", HttpResponse::html(std::string(hello_page)));
    Recorded recorded;
    auto window = app.open("main", site.url("/"), recorded.hooks());
    ASSERT_TRUE(window) << window.error().text;
    ASSERT_TRUE(pump_until([&] { return recorded.finished(site.url("/")); }));

    EXPECT_EQ(window->url().value_or(""), site.url("/"));
    // The page was fetched exactly once, so loading it made no second request.
    EXPECT_EQ(site.requests("/").size(), 1u);
    ASSERT_FALSE(recorded.loads.empty());
    EXPECT_EQ(recorded.loads.front().kind, framework::PageLoadEvent::Kind::Started);
    ASSERT_TRUE(pump_until([&] { return !recorded.titles.empty(); }));
    EXPECT_EQ(recorded.titles.back(), "hello");
    EXPECT_TRUE(window->is_visible().value_or(false));
    // The navigation policy was asked at the action (frame unknown) and at
    // the response (main frame).
    std::vector<std::optional<bool>> frames;
    // Only the navigations to the page's own url are kept, in the order the policy was asked.
    for (const auto& navigation : recorded.navigations)
        if (navigation.url == site.url("/"))
            frames.push_back(navigation.main_frame);
    EXPECT_EQ(frames, (std::vector<std::optional<bool>>{std::nullopt, true}));
}

TEST_F(GtkWindowTest, AFormsMethodReachesThePolicyAtTheActionAndAtTheResponse)
{
    site.route("GET", "/", HttpResponse::html(R"(<!doctype html><form id="form" method="post" action="/sent">
<input name="patient" value="Jan Peeters"></form>
<script>addEventListener("load", () => document.getElementById("form").submit());</script>)"));
    site.route("POST", "/sent", HttpResponse::html(std::string(hello_page)));
    Recorded recorded;
    auto window = app.open("main", site.url("/"), recorded.hooks());
    ASSERT_TRUE(window) << window.error().text;
    // Waiting for /sent to finish means the form's POST has passed through the navigation policy
    // at both points.
    ASSERT_TRUE(pump_until([&] { return recorded.finished(site.url("/sent")); }));

    std::vector<std::pair<std::optional<bool>, std::string>> asked;
    for (const auto& navigation : recorded.navigations)
        if (navigation.url == site.url("/sent"))
            asked.emplace_back(navigation.main_frame, navigation.method);
    EXPECT_EQ(asked, (std::vector<std::pair<std::optional<bool>, std::string>>{{std::nullopt, "POST"}, {true, "POST"}}));
}

TEST_F(GtkWindowTest, ServesBuiltInPagesFromTheAssetsWithTheirType)
{
    // The script's relative src resolves to /app.js among the same assets.
    app.assets->files["/index.html"] =
        "<!doctype html><title>start</title><script src='app.js'></script>";
    app.assets->files["/app.js"] = "document.title = 'script ran';";
    app.assets->files["/data.json"] = R"({"answer":42})";
    Recorded recorded;
    auto window = app.open("main", framework::asset_url("/index.html"), recorded.hooks());
    ASSERT_TRUE(window) << window.error().text;
    // The title set by app.js shows that the script was served and ran, not just the HTML.
    ASSERT_TRUE(pump_until([&] { return !recorded.titles.empty() && recorded.titles.back() == "script ran"; }));

    // The relative fetch resolves against the asset origin; the expected answer has status 200, a
    // JSON content type, the parsed body, and a secure context.
    auto fetched = run_page_script(*window, R"(
        const r = await fetch('/data.json');
        return [r.status, r.headers.get('content-type'), await r.json(), window.isSecureContext];)");
    ASSERT_TRUE(fetched) << fetched.error().text;
    EXPECT_EQ(*fetched, R"([200,"application/json",{"answer":42},true])");

    // A missing asset makes fetch reject instead of resolving with an error status, so the script
    // returns "failed".
    auto missing = run_page_script(*window, R"(
        try { await fetch('/missing.css'); return 'loaded'; } catch (e) { return 'failed'; })");
    ASSERT_TRUE(missing) << missing.error().text;
    EXPECT_EQ(*missing, R"("failed")");

    // Navigating to a missing asset produces a load failure whose message names the missing path.
    ASSERT_TRUE(window->navigate(framework::asset_url("/nothing-here.html")));
    ASSERT_TRUE(pump_until([&] { return !recorded.failures.empty(); }));
    EXPECT_EQ(recorded.failures.back().url, framework::asset_url("/nothing-here.html"));
    EXPECT_NE(recorded.failures.back().message.find("/nothing-here.html"), std::string::npos)
        << recorded.failures.back().message;
}

// The iframe comes from another origin (another loopback port) and reports
// what it sees to its own server.
class BridgeFramesTest : public GtkWindowTest {
protected:
    // The base SetUp runs first, so the app has started and only site's origin has been passed to
    // allow; other's origin never is, which makes the frame a foreign one.
    void SetUp() override
    {
        GtkWindowTest::SetUp();
        site.route("GET", "/", HttpResponse::html(fmt::format(
            "<!doctype html><title>top</title><iframe src='{}'></iframe>", other.url("/frame"))));
        other.route("GET", "/report", HttpResponse::text("ok"));
    }
    // Each test sets the frame's script before opening the window, because the route is read only
    // when the frame loads.
    void frame_script(std::string script)
    {
        other.route("GET", "/frame",
                    HttpResponse::html("<!doctype html><script>" + script + "</script>"));
    }
    // Returns the query of the count-th report (counting from 1), or "no report" when that many
    // reports do not arrive while pumping.
    std::string report(std::size_t count = 1)
    {
        // The page works only while the main context runs.
        if (!pump_until([&] { return other.requests("/report").size() >= count; }))
            return "no report";
        return other.requests("/report")[count - 1].query;
    }
    HttpServer other;
};

TEST_F(BridgeFramesTest, TheInitScriptRunsInTheTopFrameOnly)
{
    frame_script("fetch('/report?' + typeof window.__ZELMAR__ + ',' + (window.zelmarTest || 'none'));");
    // The fourth argument is an init script that the view runs in its pages, here setting
    // window.zelmarTest.
    auto window = app.open("main", site.url("/"), {}, "window.zelmarTest = 'app';");
    ASSERT_TRUE(window) << window.error().text;
    ASSERT_TRUE(app.wait_loaded(*window, site.url("/")));

    // The frame sees neither the bridge object nor the init script's value, while the top frame
    // sees both.
    EXPECT_EQ(report(), "undefined,none");
    auto top = run_page_script(*window, "return [typeof window.__ZELMAR__, window.zelmarTest];");
    ASSERT_TRUE(top) << top.error().text;
    EXPECT_EQ(*top, R"(["object","app"])");
}

TEST_F(BridgeFramesTest, AForgedCallFromACrossOriginFrameIsRefused)
{
    // WebKitGTK gives every frame the message handler, so the frame can post
    // to it; without the view's secret the call is refused unseen.
    frame_script(R"(
        const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zelmar;
        if (!handler) { fetch('/report?no-handler'); } else {
          handler.postMessage(JSON.stringify({secret: 'guess', id: 1, cmd: 'echo', args: {x: 1}}))
            .then(reply => fetch('/report?' + encodeURIComponent(reply)),
                  error => fetch('/report?error=' + encodeURIComponent(String(error))));
        })");
    Recorded recorded;
    auto window = app.open("main", site.url("/"), recorded.hooks());
    ASSERT_TRUE(window) << window.error().text;

    // No wait_loaded is needed here: report pumps until the frame's own report arrives.
    std::string reply = report();
    // g_uri_unescape_string may return null, so a null result is compared as an empty string; the
    // result is freed with g_free.
    gchar* decoded = g_uri_unescape_string(reply.c_str(), nullptr);
    EXPECT_EQ(std::string(decoded ? decoded : ""), "error=Error: " + std::string(framework::refused_message_text))
        << "the engine's error reply";
    g_free(decoded);
    // An empty commands list shows that handle was never called for the forged echo.
    EXPECT_TRUE(commands.empty());

    // The navigation policy saw the sub-frame's load, with the frame not
    // known at the action and known (not main) at the response.
    std::vector<std::optional<bool>> frames;
    for (const auto& navigation : recorded.navigations)
        if (navigation.url == other.url("/frame"))
            frames.push_back(navigation.main_frame);
    EXPECT_EQ(frames, (std::vector<std::optional<bool>>{std::nullopt, false}));
}

TEST_F(GtkWindowTest, APageCallResolvesAndRejectsWithPlainText)
{
    site.route("GET", "/", HttpResponse::html(std::string(hello_page)));
    auto window = app.open("main", site.url("/"));
    ASSERT_TRUE(window) << window.error().text;
    ASSERT_TRUE(app.wait_loaded(*window, site.url("/")));

    struct Case {
        std::string script, want;
    };
    // Each case pairs a page script with the JSON text that run_page_script is expected to return
    // for it.
    const Case cases[] = {
        {"return await window.__ZELMAR__.invoke('echo', {text: 'héllo', n: [1, 2]});", R"({"n":[1,2],"text":"héllo"})"},
        {"try { await window.__ZELMAR__.invoke('refuse'); return 'resolved'; } "
         "catch (e) { return [typeof e, e]; }",
         R"(["string","not \"today\" \\ é"])"},
        // The engine carries an error's text only as UTF-8 without NUL: what
        // is neither reaches the page replaced, not as an unreadable answer.
        {"try { await window.__ZELMAR__.invoke('refuse', {with: 'bytes'}); return 'resolved'; } "
         "catch (e) { return [typeof e, e]; }",
         "[\"string\",\"no folder /home/j\xEF\xBF\xBDrg\"]"},
        {"try { await window.__ZELMAR__.invoke('refuse', {with: 'nul'}); return 'resolved'; } "
         "catch (e) { return [typeof e, e]; }",
         "[\"string\",\"cut\xEF\xBF\xBDshort\"]"},
        {"try { await window.__ZELMAR__.invoke('nothing'); return 'resolved'; } catch (e) { return e; }",
         "\"" + framework::not_found_text("nothing") + "\""},
        // Bytes cross as base64 inside the text message.
        {"return await window.__ZELMAR__.invoke('echo', new Uint8Array([1, 2, 3]), {headers: {A: 'b'}});",
         R"({"a":"b","bytes":[1,2,3]})"},
    };
    // SCOPED_TRACE adds the script to any failure message, and the ASSERT stops the loop at the
    // first script that fails to run.
    for (const auto& [script, want] : cases) {
        SCOPED_TRACE(script);
        auto got = run_page_script(*window, script);
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(*got, want);
    }
}

TEST_F(GtkWindowTest, AFailedLoadMapsTheEnginesErrorToItsCause)
{
    std::string closed_url;
    {
        // The server is destroyed at the end of this block, so its port is closed again and a load
        // from closed_url cannot connect.
        HttpServer gone;
        closed_url = gone.url("/");
    }
    struct Case {
        std::string url;
        framework::LoadFailureCause want;
    };
    const Case cases[] = {
        {closed_url, framework::LoadFailureCause::CannotConnect},
        // ".invalid" never resolves.
        {"http://no-such-host.zelmar.invalid/", framework::LoadFailureCause::HostNameNotResolved},
    };
    Recorded recorded;
    auto window = app.open("main", "about:blank", recorded.hooks());
    ASSERT_TRUE(window) << window.error().text;
    ASSERT_TRUE(app.wait_loaded(*window, "about:blank"));
    for (const auto& [url, want] : cases) {
        SCOPED_TRACE(url);
        // Failures are cleared for each case, and only a failure for this case's url is accepted.
        recorded.failures.clear();
        ASSERT_TRUE(window->navigate(url));
        // The navigation may first cancel the load of WebKit's error page for
        // the case before (reported as a cancelled load of about:blank).
        auto failure = [&]() -> const framework::LoadFailure* {
            for (const auto& failure : recorded.failures)
                if (failure.url == url)
                    return &failure;
            return nullptr;
        };
        ASSERT_TRUE(pump_until([&] { return failure() != nullptr; }));
        EXPECT_EQ(failure()->cause, want) << failure()->message;
    }
}

TEST_F(GtkWindowTest, CaptureGivesAPngOfTheViewsSize)
{
    site.route("GET", "/", HttpResponse::html("<!doctype html><body style='background:#0a0'>green</body>"));
    auto window = app.open("main", site.url("/"));
    ASSERT_TRUE(window) << window.error().text;
    ASSERT_TRUE(app.wait_loaded(*window, site.url("/")));
    // The size is read after the load, so the capture below is compared against the view's current
    // size.
    auto size = window->inner_size();
    ASSERT_TRUE(size);

    // The optional tells whether the callback has run yet, apart from whether its Result failed.
    std::optional<Result<framework::Bytes>> picture;
    window->capture([&](Result<framework::Bytes> got) { picture = std::move(got); });
    ASSERT_TRUE(pump_until([&] { return picture.has_value(); }));
    ASSERT_TRUE(*picture) << picture->error().text;
    const auto& png = **picture;
    // At least 24 bytes are needed: an 8-byte signature, then the IHDR length and type (4 bytes
    // each), then width and height (4 bytes each).
    ASSERT_GT(png.size(), 24u);
    // The eight-byte PNG signature must open the data.
    const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin()));
    // Reads four bytes as a big-endian integer; the bytes 00 00 03 20, for example, give 800.
    auto be32 = [&](std::size_t at) {
        return int(png[at]) << 24 | int(png[at + 1]) << 16 | int(png[at + 2]) << 8 | int(png[at + 3]);
    };
    // The IHDR chunk: width and height at bytes 16 and 20.
    EXPECT_EQ(be32(16), size->width);
    EXPECT_EQ(be32(20), size->height);
}

TEST_F(GtkWindowTest, EvalTitleAndZoomReachTheHooks)
{
    site.route("GET", "/", HttpResponse::html(std::string(hello_page)));
    Recorded recorded;
    auto window = app.open("main", site.url("/"), recorded.hooks());
    ASSERT_TRUE(window) << window.error().text;
    ASSERT_TRUE(app.wait_loaded(*window, site.url("/")));

    // eval runs the script in the page, and the resulting title change reaches on_title_changed.
    ASSERT_TRUE(window->eval("document.title = 'from eval'"));
    ASSERT_TRUE(pump_until([&] { return !recorded.titles.empty() && recorded.titles.back() == "from eval"; }));

    ASSERT_TRUE(window->set_zoom(1.5));
    ASSERT_TRUE(pump_until([&] { return !recorded.zooms.empty(); }));
    EXPECT_DOUBLE_EQ(recorded.zooms.back(), 1.5);
    EXPECT_DOUBLE_EQ(window->zoom().value_or(0), 1.5);
    // A zoom of 0 is rejected, and the 1.5 set before stays in effect.
    EXPECT_FALSE(window->set_zoom(0));

    ASSERT_TRUE(window->set_title("Zelmar — test"));
    EXPECT_EQ(window->title().value_or(""), "Zelmar — test");
}

TEST_F(GtkWindowTest, ACloseRequestCanBeCancelledAndThenTheWindowIsDestroyed)
{
    site.route("GET", "/", HttpResponse::html(std::string(hello_page)));
    // Both flags are captured by reference, so the hook sees keep_open flipped before the second
    // close.
    bool keep_open = true;
    bool destroyed = false;
    WindowHooks hooks;
    hooks.on_event = [&](const Window&, framework::WindowEvent& event) {
        if (event.kind == framework::WindowEvent::Kind::CloseRequested && keep_open)
            event.prevent_close();
        if (event.kind == framework::WindowEvent::Kind::Destroyed)
            destroyed = true;
    };
    auto window = app.open("main", site.url("/"), hooks);
    ASSERT_TRUE(window) << window.error().text;
    ASSERT_TRUE(app.wait_loaded(*window, site.url("/")));

    // The page's window.close() is a close request like the user's.
    ASSERT_TRUE(window->eval("window.close()"));
    // window.close() works asynchronously, so the test pumps for a while before checking that the
    // hook kept the window open.
    pump_for(300ms);
    EXPECT_TRUE(window->is_open());
    EXPECT_FALSE(destroyed);

    keep_open = false;
    // With keep_open false, close returns true and Destroyed has already been delivered by the
    // time it returns.
    auto closed = window->close();
    ASSERT_TRUE(closed) << closed.error().text;
    EXPECT_TRUE(*closed);
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(window->is_open());
    // After destruction the app no longer finds the window by its name "main".
    EXPECT_FALSE(app.app->window("main"));
    // The Window handle stays usable, but each call on it fails with a text naming the closed
    // window.
    EXPECT_EQ(window->title().error().text, "window main is closed");
}

}  // namespace
}  // namespace zelmar::testing
