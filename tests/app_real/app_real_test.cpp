// The real program under Xvfb against a small site on loopback: the pages
// report what they see by posting it back to the server that served them.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_real/site_reports.h"
#include "app_real/x11_windows.h"
#include "core/settings.h"
#include "support/http_server.h"
#include "support/program.h"

namespace zelmar::testing {
namespace {

using nlohmann::json;

// Posts what the page sees to /report of its own server, then, for the site,
// holds a frame of another origin that does the same and forges a call.
std::string site_page(const std::string& frame_url)
{
    // The page records whether the bridge object and the start-page object exist. It copies the
    // bridge's version, platform and features, and checks that the bridge and both nested objects
    // are frozen. It then assigns to version and reads it back, to see whether the assignment
    // sticks. Braces are doubled because fmt::format treats single braces as fields; the frame's
    // address fills the one real field.
    return fmt::format(R"HTML(<!doctype html><meta charset="utf-8"><title>Agenda</title>
<h1>Agenda</h1>
<script>
  var d = window.zelmarDesktop;
  var seen = {{ desktop: typeof d, start: typeof window.zelmarStart }};
  if (d) {{
    seen.version = d.version;
    seen.platform = d.platform;
    seen.features = d.features;
    seen.frozen = Object.isFrozen(d) && Object.isFrozen(d.features) && Object.isFrozen(d.offlineCache);
    d.version = "9.9.9";
    seen.versionAfterAssignment = window.zelmarDesktop.version;
  }}
  fetch("/report", {{ method: "POST", body: JSON.stringify(seen) }});
</script>
<iframe src="{}"></iframe>
)HTML",
                       frame_url);
}

// Served by the other server, so its report arrives there rather than at the site. If it can reach
// the WebKit message handler, it posts a call with a secret of 64 zeros and reports either the
// reply or the rejection text. With no handler it reports at once.
constexpr std::string_view frame_page = R"HTML(<!doctype html><meta charset="utf-8"><title>other</title>
<script>
  var seen = { desktop: typeof window.zelmarDesktop, start: typeof window.zelmarStart };
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.zelmar;
  seen.handler = typeof handler;
  function send() { fetch("/report", { method: "POST", body: JSON.stringify(seen) }); }
  if (handler) {
    var forged = JSON.stringify({ secret: "0".repeat(64), id: 1, cmd: "offline_cache_read", args: {} });
    Promise.resolve(handler.postMessage(forged)).then(
      function (reply) { seen.reply = reply; send(); },
      function (error) { seen.error = String(error); send(); });
  } else {
    send();
  }
</script>
)HTML";

// Each test gets its own program home, two loopback servers (the site, and another origin for the
// frame) and a view of the X display's windows.
class RealProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Stops the test before any program starts when no X display can be reached.
        ASSERT_TRUE(windows.ok()) << "no X display: run under xvfb-run";
        // The site's root serves the reporting page, with a frame taken from the other server.
        // Both servers answer report posts with plain ok, and tests read the posted bodies back
        // from the servers' request logs.
        site.route("GET", "/", HttpResponse::html(site_page(other.url("/frame"))));
        site.route("POST", "/report", HttpResponse::text("ok"));
        other.route("GET", "/frame", HttpResponse::html(std::string(frame_page)));
        other.route("POST", "/report", HttpResponse::text("ok"));
    }

    // Points the program's site address at the site server's root.
    std::map<std::string, std::optional<std::string>> site_env() { return {{"ZELMAR_SITE_URL", site.url("/")}}; }

    // Counts GET requests for the root, which both the start page's probe and the real load of the
    // site make.
    static std::size_t page_loads(const HttpServer& server) { return server.requests("/").size(); }

    // The program on a site page that hands every social sign-in return it
    // hears of back to its server, once it has said that it listens; the
    // main window closed (hidden). None, with the test failed, on the way.
    std::unique_ptr<Program> start_with_hidden_social_listener()
    {
        // Replaces the root with a page that forwards each social event's detail to /social, and
        // reports once its listener is installed. A report therefore means the page is ready to
        // hear events.
        site.route("GET", "/", HttpResponse::html(R"HTML(<!doctype html><meta charset="utf-8"><title>Agenda</title>
<script>
  addEventListener("zelmar-desktop:social", function (event) {
    fetch("/social", { method: "POST", body: JSON.stringify(event.detail) });
  });
  fetch("/report", { method: "POST", body: "{}" });
</script>)HTML"));
        site.route("POST", "/social", HttpResponse::text("ok"));
        auto first = std::make_unique<Program>(home, ZELMAR_DESKTOP_EXECUTABLE, std::vector<std::string>{}, site_env());
        // A result that is not a JSON object counts as no report.
        if (!report(site, *first).is_object()) {
            ADD_FAILURE() << "the site page did not report: " << first->error_output();
            return nullptr;
        }
        // The window must first be seen shown, then be asked to close, then be seen not shown. Any
        // step failing ends the helper with null.
        if (!windows.wait_shown("Agenda") || !windows.request_close("Agenda") || !windows.wait_shown("Agenda", false)) {
            ADD_FAILURE() << "the main window was not hidden";
            return nullptr;
        }
        return first;
    }

    ProgramHome home;
    HttpServer site;
    HttpServer other;
    X11Windows windows;
};

// The first start shows the program's start page, which probes the site and then hands the window
// over to it. The site page sees the bridge but not the start object, 13 features from
// openExternal to offlineCache, frozen objects, and an assignment that leaves version at 0.1.0.
TEST_F(RealProgram, TheStartPageGivesWayToTheSiteWhosePagesGetTheBridge)
{
    Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {}, site_env());
    auto seen = report(site, program);
    ASSERT_TRUE(seen.is_object()) << program.error_output();
    EXPECT_EQ(seen["desktop"], "object");
    EXPECT_EQ(seen["start"], "undefined");
    EXPECT_EQ(seen["version"], "0.1.0");
    EXPECT_EQ(seen["platform"], "linux");
    EXPECT_EQ(seen["features"].size(), 13u) << seen.dump();
    EXPECT_EQ(seen["features"][0], "openExternal");
    EXPECT_EQ(seen["features"][12], "offlineCache");
    EXPECT_EQ(seen["frozen"], true);
    EXPECT_EQ(seen["versionAfterAssignment"], "0.1.0");
    // The start page's probe, then the site itself in the window.
    EXPECT_GE(page_loads(site), 2u);
    EXPECT_TRUE(windows.wait_shown("Agenda")) << "the window takes the document's title";

    // The same loading line also reaches the log file, with its level padded to five characters.
    auto log = read_file(home.log_file());
    EXPECT_NE(log.find(fmt::format("INFO  zelmar-desktop 0.1.0 loading {} (at login: false)\n", site.url("/"))),
              std::string::npos)
        << log;
    EXPECT_TRUE(program.running());
}

// After the page has stored a cookie, local storage and an IndexedDB database, the program's
// folders and the web engine's data and cache folders must be mode 0700. Every folder within them
// must also be 0700, and every file 0600.
TEST_F(RealProgram, TheProductsFoldersAndTheWebEnginesFilesAreTheUsersAlone)
{
    // A page that keeps a cookie, local storage and an IndexedDB database.
    site.route("GET", "/", HttpResponse::html(R"HTML(<!doctype html><meta charset="utf-8"><title>Agenda</title>
<script>
  localStorage.setItem("week", "19");
  var opened = indexedDB.open("agenda", 1);
  opened.onupgradeneeded = function () { opened.result.createObjectStore("days"); };
  opened.onsuccess = function () { fetch("/report", { method: "POST", body: "{}" }); };
</script>)HTML")
                                 .with_header("Set-Cookie", "session=abc; Max-Age=3600"));
    Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {}, site_env());
    ASSERT_TRUE(report(site, program).is_object()) << program.error_output();
    namespace fs = std::filesystem;
    auto mode_of = [](const fs::path& path) {
        // symlink_status reads a link itself rather than what it points to.
        return static_cast<unsigned>(fs::symlink_status(path).permissions() & fs::perms::mask);
    };
    const fs::path web_data = home.data() / "be.zelmar.desktop";
    const fs::path web_cache = home.path() / "cache" / "be.zelmar.desktop";
    // The engine writes its stores as it goes: wait for the ones it keeps.
    const fs::path local_storage = web_data / "localstorage";
    ASSERT_TRUE(wait_until([&] { return fs::exists(local_storage) && !fs::is_empty(local_storage); }));
    for (const fs::path& folder : {home.data() / "Zelmar", home.data() / "Zelmar" / "logs", web_data, web_cache})
        EXPECT_EQ(mode_of(folder), 0700u) << folder.string();
    EXPECT_EQ(mode_of(web_data / "cookies.sqlite"), 0600u);
    // The engine goes on writing meanwhile: a file that went away is passed over.
    std::size_t files = 0;
    for (const fs::path& root : {web_data, web_cache}) {
        std::error_code changed;
        // The error_code overloads keep the walk from throwing. A failed increment ends that
        // root's walk through the loop condition.
        for (fs::recursive_directory_iterator it(root, changed), end; !changed && it != end; it.increment(changed)) {
            const auto status = fs::symlink_status(it->path(), changed);
            // A stat error is cleared before continuing, so the loop condition does not stop the
            // walk over it.
            if (changed || !fs::exists(status)) {
                changed.clear();
                continue;
            }
            ++files;
            const unsigned want = fs::is_directory(status) ? 0700u : 0600u;
            EXPECT_EQ(static_cast<unsigned>(status.permissions() & fs::perms::mask), want) << it->path().string();
        }
    }
    // More than five entries shows that the walk reached the engine's stores instead of ending
    // early.
    EXPECT_GT(files, 5u);
}

// Opening a FIFO for writing blocks until a reader appears. The program must see that the path is
// not a regular file, warn on standard error, and log only there, leaving the FIFO in place.
TEST_F(RealProgram, AFifoInPlaceOfTheLogLeavesTheLogOnStandardError)
{
    std::filesystem::create_directories(home.log_file().parent_path());
    ASSERT_EQ(::mkfifo(home.log_file().c_str(), 0600), 0);
    Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {}, site_env());
    auto seen = report(site, program);
    ASSERT_TRUE(seen.is_object()) << "the start waits on the FIFO: " << program.error_output();
    EXPECT_EQ(seen["desktop"], "object");
    const std::string echoed = program.error_output();
    EXPECT_NE(echoed.find(fmt::format("WARN  the log file {} is not used: not a regular file; the log goes to "
                                      "standard error only\n",
                                      home.log_file().string())),
              std::string::npos)
        << echoed;
    EXPECT_NE(echoed.find(fmt::format("INFO  zelmar-desktop 0.1.0 loading {} (at login: false)\n", site.url("/"))),
              std::string::npos)
        << echoed;
    EXPECT_TRUE(std::filesystem::is_fifo(home.log_file()));
    EXPECT_TRUE(program.running());
}

// The frame from the other server must see neither object. If the engine still exposes the message
// handler to it, its call without the view's secret is rejected, and the program logs the refusal
// for window main. Those checks run only when the frame saw the handler.
TEST_F(RealProgram, APageOfAnotherOriginSeesNeitherObjectAndItsForgedCallIsRefused)
{
    Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {}, site_env());
    auto seen = report(other, program);
    ASSERT_TRUE(seen.is_object()) << program.error_output();
    EXPECT_EQ(seen["desktop"], "undefined");
    EXPECT_EQ(seen["start"], "undefined");
    if (seen["handler"] == "object") {
        // The frame reaches the message handler, but not the view's secret.
        EXPECT_EQ(seen["error"], "Error: IPC message refused") << seen.dump();
    }
    auto log = read_file(home.log_file());
    if (seen["handler"] == "object") {
        EXPECT_NE(log.find("a message without the view's secret was refused in window main"), std::string::npos)
            << log;
    }
}

// Closing hides the window instead of ending the program. A second start with the same home hands
// over and exits 0, and the first instance shows the window again without reloading the page.
TEST_F(RealProgram, ClosingTheMainWindowHidesItAndASecondStartBringsItBack)
{
    Program first(home, ZELMAR_DESKTOP_EXECUTABLE, {}, site_env());
    ASSERT_TRUE(report(site, first).is_object()) << first.error_output();
    ASSERT_TRUE(windows.wait_shown("Agenda"));
    std::size_t loads = page_loads(site);

    ASSERT_TRUE(windows.request_close("Agenda"));
    EXPECT_TRUE(windows.wait_shown("Agenda", false)) << "hidden, not closed";
    EXPECT_TRUE(windows.find("Agenda"));
    EXPECT_TRUE(first.running());

    Program second(home, ZELMAR_DESKTOP_EXECUTABLE, {}, site_env());
    EXPECT_EQ(second.wait_exit(30s), 0) << second.error_output();
    EXPECT_TRUE(windows.wait_shown("Agenda")) << first.error_output();
    EXPECT_EQ(page_loads(site), loads) << "the page is as it was, not loaded again";
    EXPECT_TRUE(first.running());

    // The second start went through its own start-up before handing over.
    auto log = read_file(home.log_file());
    auto loading = fmt::format("loading {} (at login: false)", site.url("/"));
    // Two different positions of the loading line prove it was logged twice, once for each start.
    EXPECT_NE(log.find(loading), log.rfind(loading)) << log;
}

// With open_window_at_login false and --autostart, the page loads, but neither the start page's
// title nor the site's is shown. A later start still shows the window.
TEST_F(RealProgram, AStartAtLoginKeepsTheMainWindowHiddenWhenTheSettingsSaySo)
{
    write_file(home.settings_file(),
               settings_text(Settings{.open_window_at_login = false, .autostart_registered = true}));
    Program first(home, ZELMAR_DESKTOP_EXECUTABLE, {"--autostart"}, site_env());
    // The start page probes the site from the hidden window.
    ASSERT_TRUE(wait_for(site, "/", first)) << first.error_output();
    // Gives the window time to appear if it were going to. The checks below can only show that it
    // did not appear within this wait.
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(windows.shown("Zelmar"));
    EXPECT_FALSE(windows.shown("Agenda"));
    EXPECT_TRUE(first.running());

    // A second start shows it, whatever the setting says.
    Program second(home, ZELMAR_DESKTOP_EXECUTABLE, {"--autostart"}, site_env());
    EXPECT_EQ(second.wait_exit(30s), 0) << second.error_output();
    // Either title counts, since the window may still hold the start page when it comes forward.
    EXPECT_TRUE(windows.wait_shown("Agenda") || windows.wait_shown("Zelmar", true, 1s)) << first.error_output();
}

// The link's query is percent- and form-decoded, so %2B becomes a plus and a plus a space, and the
// repeated code keeps its first value. The page receives only code and provider, and the log notes
// the return without any of its values.
TEST_F(RealProgram, ASecondStartWithASocialSignInLinkTellsTheSitePage)
{
    auto started = start_with_hidden_social_listener();
    ASSERT_TRUE(started);
    Program& first = *started;

    Program second(home, ZELMAR_DESKTOP_EXECUTABLE,
                   {"be.zelmar.desktop://auth/social?code=a%2Bb+c&provider=google&code=x"}, site_env());
    EXPECT_EQ(second.wait_exit(30s), 0) << second.error_output();
    ASSERT_TRUE(wait_for(site, "/social", first)) << first.error_output();
    EXPECT_EQ(site.requests("/social").at(0).body, R"({"code":"a+b c","provider":"google"})");
    EXPECT_TRUE(windows.wait_shown("Agenda")) << "the main window came back";
    auto log = read_file(home.log_file());
    EXPECT_NE(log.find("INFO  social sign-in returned\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("code=a"), std::string::npos) << "the link's values stay out of the log";
}

TEST_F(RealProgram, ASecondStartWithoutADisplayOrSessionBusHandsItsLinkAndTokenOver)
{
    auto started = start_with_hidden_social_listener();
    ASSERT_TRUE(started);
    Program& first = *started;

    // Started from a launcher that gave it a startup-notification id, on a
    // terminal of the same session without the desktop's variables.
    auto env = site_env();
    // Unsetting these leaves the second start unable to open a display or reach the session bus,
    // so its success shows that the hand-over needs neither.
    env["DISPLAY"] = std::nullopt;
    env["XAUTHORITY"] = std::nullopt;
    env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    env["DESKTOP_STARTUP_ID"] = "zelmar-launch-7_TIME4242";
    Program second(home, ZELMAR_DESKTOP_EXECUTABLE, {"be.zelmar.desktop://auth/social?code=7&provider=google"}, env);
    EXPECT_EQ(second.wait_exit(30s), 0) << second.error_output();
    EXPECT_NE(second.error_output().find("the program runs already; this start was handed to it"), std::string::npos)
        << second.error_output();

    ASSERT_TRUE(wait_for(site, "/social", first)) << first.error_output();
    EXPECT_EQ(site.requests("/social").at(0).body, R"({"code":"7","provider":"google"})");
    EXPECT_TRUE(windows.wait_shown("Agenda")) << first.error_output();
    // The first instance came forward with the time of the launch that the
    // start's id carries, which a window manager weighs against the user's
    // last action before it gives the window the focus.
    EXPECT_TRUE(wait_until([&] { return windows.user_time("Agenda") == 4242u; }, 10s))
        << windows.user_time("Agenda").value_or(0);
    EXPECT_TRUE(first.running());
}

TEST_F(RealProgram, ASecondStartLoadsNoneOfTheDesktopsLibraries)
{
    auto started = start_with_hidden_social_listener();
    ASSERT_TRUE(started);
    Program& first = *started;

    // The dynamic loader names every library it maps.
    auto env = site_env();
    // With this set, the loader's trace goes to the second start's standard error.
    env["LD_DEBUG"] = "files";
    Program second(home, ZELMAR_DESKTOP_EXECUTABLE, {"be.zelmar.desktop://auth/social?code=8&provider=google"}, env);
    EXPECT_EQ(second.wait_exit(30s), 0) << second.error_output();
    auto loaded = second.error_output();
    // Finding libc shows the loader's trace was captured, so the absences checked below mean
    // something.
    EXPECT_NE(loaded.find("file=libc.so.6"), std::string::npos) << loaded;
    // The second start must hand over before it maps any toolkit, web engine, networking, TLS,
    // Unicode or formatting library.
    for (auto library : {"libgtk-3", "libwebkit2gtk", "libglib-2.0", "libcurl", "libssl", "libicuuc", "libfmt"})
        EXPECT_EQ(loaded.find(fmt::format("file={}", library)), std::string::npos) << library << " was loaded";
    EXPECT_NE(loaded.find("the program runs already; this start was handed to it"), std::string::npos) << loaded;

    ASSERT_TRUE(wait_for(site, "/social", first)) << first.error_output();
    EXPECT_EQ(site.requests("/social").at(0).body, R"({"code":"8","provider":"google"})");
    auto log = read_file(home.log_file());
    EXPECT_NE(log.find("the program runs already; this start was handed to it"), std::string::npos) << log;
}

// A connection to the instance socket that sends an HTTP request instead of an instance message
// must produce a log line from the first instance and leave it running.
TEST_F(RealProgram, TheInstanceListenerWritesToTheProgramsLog)
{
    auto started = start_with_hidden_social_listener();
    ASSERT_TRUE(started);
    Program& first = *started;

    // Not a start of the program: the listener says so in the log.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The same runtime folder and application id that the instance claim uses.
    auto path = (home.path() / "run" / "be.zelmar.desktop.sock").string();
    // sun_path has a fixed size, and the path plus its terminating zero must fit in it.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
    EXPECT_EQ(::send(fd, "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL), 18);
    EXPECT_TRUE(wait_until(
        [&] {
            return read_file(home.log_file()).find("a later start was not read: not an instance message") !=
                   std::string::npos;
        },
        20s))
        << read_file(home.log_file());
    ::close(fd);
    EXPECT_TRUE(first.running());
}

// Dutch chosen by LANGUAGE while the locale is English: the web views
// prefer Dutch too, so the start page (whose texts follow navigator.language)
// shows its card in Dutch, as the menus are.
TEST_F(RealProgram, ThePagesPreferTheLanguageTheMenusSpeak)
{
    // The page reports navigator.language and navigator.languages to the site.
    site.route("GET", "/", HttpResponse::html(R"HTML(<!doctype html><meta charset="utf-8"><title>Agenda</title>
<script>
  fetch("/report", { method: "POST", body: JSON.stringify({ language: navigator.language,
                                                            languages: navigator.languages }) });
</script>)HTML"));
    auto env = site_env();
    // LANGUAGE picks Dutch while LANG is English. LC_ALL and LC_MESSAGES are unset, so the locale
    // comes from LANG.
    env["LANGUAGE"] = "nl";
    env["LANG"] = "en_US.UTF-8";
    env["LC_ALL"] = std::nullopt;
    env["LC_MESSAGES"] = std::nullopt;
    Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {}, env);
    auto seen = report(site, program);
    ASSERT_TRUE(seen.is_object()) << program.error_output();
    EXPECT_EQ(seen["language"], "nl") << seen.dump();
    EXPECT_EQ(seen["languages"].at(0), "nl") << seen.dump();
    // The start page's own look at the site asked for Dutch first, and for
    // the locale's English after it.
    auto asked = site.requests("/").at(0).header("accept-language");
    ASSERT_TRUE(asked);
    EXPECT_TRUE(asked->starts_with("nl")) << *asked;
    EXPECT_NE(asked->find("en-US"), std::string::npos) << *asked;
    EXPECT_TRUE(program.running());
}

// Arguments over the limits are refused by the second start itself, which exits 101 naming the
// limit. Nothing reaches the first instance, so its window stays hidden.
TEST_F(RealProgram, ASecondStartOverTheInstancesLimitsEndsSayingWhichOne)
{
    auto started = start_with_hidden_social_listener();
    ASSERT_TRUE(started);
    Program& first = *started;

    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // One argument may be 128 KiB at most; ten of 110,000 bytes pass 1 MiB.
    const Case cases[] = {
        {std::vector<std::string>(4096, "x"), "this start has 4097 arguments; the running instance takes at most 4096"},
        {std::vector<std::string>(10, std::string(110000, 'x')),
         "this start's arguments, working folder and activation token are "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        Program second(home, ZELMAR_DESKTOP_EXECUTABLE, c.args, site_env());
        EXPECT_EQ(second.wait_exit(30s), 101) << second.error_output();
        EXPECT_NE(second.error_output().find("error while building the Zelmar desktop app: single instance: " + c.says),
                  std::string::npos)
            << second.error_output();
        // The error must come from the start's own check, not from a running instance that failed
        // to reply.
        EXPECT_EQ(second.error_output().find("did not answer"), std::string::npos) << second.error_output();
    }
    // Nothing was sent that the running instance would have dropped.
    EXPECT_EQ(read_file(home.log_file()).find("the message is too large"), std::string::npos)
        << read_file(home.log_file());
    EXPECT_FALSE(windows.shown("Agenda")) << "no start reached the running instance";
    EXPECT_TRUE(first.running());
}

// An empty site address ends the start with 101, with only the parse message on standard error.
// The log file, if it exists, must not hold that message.
TEST_F(RealProgram, AnEmptySiteAddressEndsTheStart)
{
    Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {}, {{"ZELMAR_SITE_URL", ""}});
    EXPECT_EQ(program.wait_exit(30s), 101);
    EXPECT_EQ(program.error_output(), "ZELMAR_SITE_URL must be an absolute URL: missing-scheme-non-relative-URL\n");
    EXPECT_FALSE(std::filesystem::exists(home.log_file()) &&
                 read_file(home.log_file()).find("must be an absolute URL") != std::string::npos);
}

}  // namespace
}  // namespace zelmar::testing
