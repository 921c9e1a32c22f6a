// The bridge's trust boundary through the real program, as a hostile page
// tries it: a frame of another site, embedded in a site page, gets one real
// click and uses it to open a site popup, sends that popup to about:blank
// (whose page then has the frame's own origin) and calls the bridge there;
// or uses its clicks to open windows of the program on documents of its own.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_real/site_reports.h"
#include "app_real/x11_windows.h"
#include "support/http_server.h"
#include "support/program.h"
#include "support/xdotool.h"

namespace zelmar::testing {
namespace {

using nlohmann::json;

// The site's page: nothing but a frame of the other site over the whole window.
std::string framing_page(const std::string& frame_url)
{
    return fmt::format(R"HTML(<!doctype html><meta charset="utf-8"><title>Agenda</title>
<style>html, body {{ margin: 0; height: 100%; }} iframe {{ border: 0; width: 100%; height: 100%; display: block; }}</style>
<iframe src="{}"></iframe>)HTML",
                       frame_url);
}

// The site's own popup page: reports what it has, the size of its view and
// that of the picture that captureWindow gives it.
constexpr std::string_view popup_page = R"HTML(<!doctype html><meta charset="utf-8"><title>Popup</title>
<script>
  var seen = { desktop: typeof window.zelmarDesktop, view: [window.innerWidth, window.innerHeight] };
  function send() { fetch("/popup-report", { method: "POST", body: JSON.stringify(seen) }); }
  window.zelmarDesktop.captureWindow().then(function (picture) {
    var image = new Image();
    image.onload = function () { seen.picture = [image.naturalWidth, image.naturalHeight]; send(); };
    image.onerror = function () { seen.picture = "unreadable"; send(); };
    image.src = picture;
  }, function (error) { seen.capture = String(error); send(); });
</script>)HTML";

// The hostile frame: a button over all of it. The first click opens a site
// popup; the second sends the popup to about:blank, waits until that page is
// the frame's own, and tries every way it has to a command there.
std::string hostile_frame(const std::string& popup_url)
{
    return fmt::format(R"HTML(<!doctype html><meta charset="utf-8"><title>other</title>
<style>html, body {{ margin: 0; height: 100%; }} button {{ width: 100%; height: 100%; }}</style>
<button id="go">go</button>
<script>
  var popup = null;
  function send(seen) {{ fetch("/report", {{ method: "POST", body: JSON.stringify(seen) }}); }}
  function outcome(promise) {{
    return Promise.resolve(promise).then(function (value) {{ return {{ value: value }}; }},
                                         function (error) {{ return {{ error: String(error) }}; }});
  }}
  function attack(tries) {{
    var seen = {{}};
    try {{
      seen.href = popup.location.href;
    }} catch (e) {{
      seen.href = "unreachable";
    }}
    if (seen.href !== "about:blank") {{
      if (tries < 200) setTimeout(function () {{ attack(tries + 1); }}, 50);
      else send(seen);
      return;
    }}
    seen.desktop = typeof popup.zelmarDesktop;
    seen.framework = typeof popup.__ZELMAR__;
    var calls = [];
    var invoke = popup.__ZELMAR__ && popup.__ZELMAR__.invoke;
    if (invoke) calls.push(invoke("offline_cache_read"), invoke("open_window", {{ path: "/opened-by-the-frame" }}));
    if (popup.zelmarDesktop) calls.push(popup.zelmarDesktop.offlineCache.read());
    var handler = popup.webkit && popup.webkit.messageHandlers && popup.webkit.messageHandlers.zelmar;
    if (handler) calls.push(handler.postMessage(JSON.stringify({{ id: 1, cmd: "offline_cache_read", args: {{}} }})));
    Promise.all(calls.map(outcome)).then(function (results) {{ seen.calls = results; send(seen); }});
  }}
  document.getElementById("go").addEventListener("click", function () {{
    if (!popup) {{
      popup = window.open("{}", "_blank", "width=700,height=650");
      send({{ opened: popup !== null }});
      return;
    }}
    popup.location.href = "about:blank";
    attack(0);
  }});
  send({{ ready: true }});
</script>)HTML",
                       popup_url);
}

// The program on a site page that holds a frame of the other site, which
// reports to its own server; clicks land on the frame.
class RealPageTrust : public ::testing::Test {
protected:
    // Starts the program once both servers are routed and waits until the
    // frame is ready and the window shown.
    void start_program()
    {
        ASSERT_TRUE(windows.ok()) << "no X display: run under xvfb-run";
        site.route("GET", "/", HttpResponse::html(framing_page(other.url("/frame"))));
        other.route("POST", "/report", HttpResponse::text("ok"));
        log.emplace(home.log_file());
        program.emplace(home, ZELMAR_DESKTOP_EXECUTABLE, std::vector<std::string>{},
                        std::map<std::string, std::optional<std::string>>{{"ZELMAR_SITE_URL", site.url("/")}});
        ASSERT_EQ(report(other, *program, 0), json({{"ready", true}})) << program->error_output();
        ASSERT_TRUE(windows.wait_shown("Agenda")) << log->text();
        auto found = windows.find("Agenda");
        ASSERT_TRUE(found);
        main = *found;
    }

    // A real click far from the top left corner, where a popup lies over the
    // window.
    void click()
    {
        std::string failure;
        ASSERT_TRUE(click_in_window(main, 1000, 700, failure)) << failure;
    }

    X11Windows windows;
    ProgramHome home;
    HttpServer site;
    HttpServer other;
    std::optional<LogTail> log;
    std::optional<Program> program;
    unsigned long main = 0;
};

// A hostile frame that would have the program show a sign-in form of its
// own making: the first click opens it as a data: document, the second
// through a site address that redirects to it. Each click reports whether
// window.open gave a window.
std::string forging_frame(const std::string& forged, const std::string& redirecting)
{
    return fmt::format(R"HTML(<!doctype html><meta charset="utf-8"><title>other</title>
<style>html, body {{ margin: 0; height: 100%; }} button {{ width: 100%; height: 100%; }}</style>
<button id="go">go</button>
<script>
  var clicks = 0;
  function send(seen) {{ fetch("/report", {{ method: "POST", body: JSON.stringify(seen) }}); }}
  document.getElementById("go").addEventListener("click", function () {{
    var popup = window.open(clicks++ === 0 ? {} : {}, "_blank", "width=500,height=400");
    send({{ opened: popup !== null }});
  }});
  send({{ ready: true }});
</script>)HTML",
                       json(forged).dump(), json(redirecting).dump());
}

TEST_F(RealPageTrust, AForeignFrameOpensNoWindowOnADocumentOfItsOwn)
{
    const std::string forged =
        "data:text/html,<title>Zelmar - sign in again</title><form><input type=password name=p></form>";
    site.route("GET", "/sign-in-again", HttpResponse{.status = 302, .headers = {{"Location", forged}}});
    other.route("GET", "/frame", HttpResponse::html(forging_frame(forged, site.url("/sign-in-again"))));
    ASSERT_NO_FATAL_FAILURE(start_program());

    ASSERT_NO_FATAL_FAILURE(click());
    EXPECT_EQ(report(other, *program, 1), json({{"opened", false}})) << log->text();
    EXPECT_TRUE(log->wait_for(fmt::format("INFO  popup refused: {}\n", forged), *program)) << log->text();

    // The site's address opens a window, which closes when it is sent to the
    // document instead of a page of the site.
    ASSERT_NO_FATAL_FAILURE(click());
    EXPECT_EQ(report(other, *program, 2)["opened"], true) << log->text();
    ASSERT_TRUE(wait_for(site, "/sign-in-again", *program)) << log->text();
    EXPECT_TRUE(log->wait_for(fmt::format("INFO  popup closed: {} did not load", forged), *program))
        << log->text();
    EXPECT_TRUE(windows.wait_shown("Zelmar", false)) << log->text();
    EXPECT_FALSE(windows.find("Zelmar - sign in again")) << log->text();
    EXPECT_TRUE(program->running());
}

TEST_F(RealPageTrust, ASitePopupSentToAboutBlankByAForeignFrameReachesNoCommand)
{
    site.route("GET", "/popup", HttpResponse::html(std::string(popup_page)));
    site.route("POST", "/popup-report", HttpResponse::text("ok"));
    site.route("GET", "/opened-by-the-frame", HttpResponse::html("<title>opened</title>"));
    other.route("GET", "/frame", HttpResponse::html(hostile_frame(site.url("/popup"))));
    ASSERT_NO_FATAL_FAILURE(start_program());

    ASSERT_NO_FATAL_FAILURE(click());
    auto opened = report(other, *program, 1);
    ASSERT_EQ(opened, json({{"opened", true}})) << log->text() << program->error_output();

    // The site's own popup has the bridge, and its picture is its own view's
    // (the window's menu bar takes its share of the height asked for).
    auto popup = report(site, *program, 0, "/popup-report");
    ASSERT_TRUE(popup.is_object()) << log->text();
    EXPECT_EQ(popup["desktop"], "object") << popup.dump();
    EXPECT_EQ(popup["view"][0], 700) << popup.dump();
    EXPECT_EQ(popup["picture"], popup["view"]) << popup.dump() << log->text();

    ASSERT_NO_FATAL_FAILURE(click());
    auto seen = report(other, *program, 2);
    ASSERT_TRUE(seen.is_object()) << log->text();
    EXPECT_EQ(seen["href"], "about:blank") << seen.dump();
    EXPECT_EQ(seen["desktop"], "undefined") << seen.dump();
    EXPECT_EQ(seen["framework"], "undefined") << seen.dump();
    // Whatever reached the program was refused before any command ran.
    for (const auto& call : seen["calls"]) {
        EXPECT_TRUE(call.contains("error")) << seen.dump();
    }
    EXPECT_TRUE(site.requests("/opened-by-the-frame").empty());
    EXPECT_EQ(log->text().find("offline cache read"), std::string::npos) << log->text();
}

}  // namespace
}  // namespace zelmar::testing
