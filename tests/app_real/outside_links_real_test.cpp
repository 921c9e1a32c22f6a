// Links and forms of a site page that lead to other sites, through the real
// program: nothing of the window reaches the other site, the browser (a fake
// one that the desktop's defaults name) gets the addresses it can open, and
// the site page stays and runs on.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_real/site_reports.h"
#include "app_real/x11_windows.h"
#include "fakes/temp_folder.h"
#include "support/http_server.h"
#include "support/program.h"
#include "support/xdotool.h"

namespace zelmar::testing {
namespace {

using nlohmann::json;

// The desktop's browser for http and https: it writes down each address it
// is given.
class FakeBrowser {
public:
    explicit FakeBrowser(const ProgramHome& home)
    {
        write_file(m_script, fmt::format("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{}'\n", m_opened.string()));
        ::chmod(m_script.c_str(), 0755);
        write_file(home.data() / "applications" / "fake-browser.desktop",
                   fmt::format("[Desktop Entry]\nType=Application\nName=Browser\nExec={} %u\n"
                               "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n",
                               m_script.string()));
        write_file(home.config() / "mimeapps.list", "[Default Applications]\n"
                                                    "x-scheme-handler/http=fake-browser.desktop\n"
                                                    "x-scheme-handler/https=fake-browser.desktop\n");
    }

    std::vector<std::string> opened() const
    {
        std::vector<std::string> lines;
        std::error_code missing;
        if (!std::filesystem::exists(m_opened, missing))
            return lines;
        std::string text = read_file(m_opened);
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(text.substr(at, end - at));
        std::ranges::sort(lines);
        return lines;
    }

private:
    TempFolder m_folder;
    std::filesystem::path m_script = m_folder / "browser.sh";
    std::filesystem::path m_opened = m_folder / "opened.txt";
};

// The site's page: a link to a slow page of another site, a form that posts
// to it, and a link to a port where nothing listens, one after another; then
// it reports, by its own timer 4 s after the last, where it is and that its
// script still runs.
std::string leaving_page(const std::string& slow, const std::string& form, const std::string& closed)
{
    return fmt::format(R"HTML(<!doctype html><meta charset="utf-8"><title>Agenda</title>
<body>
<a id="slow" href="{}">slow</a>
<form id="form" method="post" action="{}"><input name="patient" value="Jan Peeters"></form>
<a id="closed" href="{}">closed</a>
<script>
  var ticks = 0;
  setInterval(function () {{ ticks++; }}, 100);
  var steps = [
    function () {{ document.getElementById("slow").click(); }},
    function () {{ document.getElementById("form").submit(); }},
    function () {{ document.getElementById("closed").click(); }},
  ];
  function next(i) {{
    if (i < steps.length) {{
      steps[i]();
      setTimeout(function () {{ next(i + 1); }}, 1500);
      return;
    }}
    var before = ticks;
    setTimeout(function () {{
      fetch("/report", {{ method: "POST", body: JSON.stringify({{ href: location.href, title: document.title,
                                                              ran: ticks > before }}) }});
    }}, 4000);
  }}
  next(0);
</script>)HTML",
                       slow, form, closed);
}

TEST(RealOutsideLinks, LinksAndFormsToOtherSitesNeverLoadInTheWindowAndThePageStays)
{
    ProgramHome home;
    FakeBrowser browser(home);
    HttpServer site;
    HttpServer other;
    std::string closed;
    {
        HttpServer gone;
        closed = gone.url("/nothing-here");
    }
    // Another host name, so that the engine takes the other site for another
    // site (and would give it a page process of its own), not only another
    // origin.
    auto on_another_host = [](std::string url) { return url.replace(url.find("127.0.0.1"), 9, "localhost"); };
    closed = on_another_host(closed);
    const std::string slow = on_another_host(other.url("/slow"));
    const std::string form = on_another_host(other.url("/form"));
    // Were the window to ask, it would wait here.
    other.route("GET", "/slow", [](const HttpRequest&) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        return HttpResponse::html("<title>slow</title>");
    });
    other.route("POST", "/form", HttpResponse::html("<title>posted</title>"));
    site.route("GET", "/", HttpResponse::html(leaving_page(slow, form, closed)));
    site.route("POST", "/report", HttpResponse::text("ok"));

    LogTail log(home.log_file());
    Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {}, {{"ZELMAR_SITE_URL", site.url("/")}});
    auto seen = report(site, program, 0);
    ASSERT_TRUE(seen.is_object()) << log.text() << program.error_output();
    EXPECT_EQ(seen, json({{"href", site.url("/")}, {"title", "Agenda"}, {"ran", true}})) << log.text();

    EXPECT_TRUE(other.requests("/slow").empty()) << "the window asked the other site itself";
    EXPECT_TRUE(other.requests("/form").empty()) << "the form's body went to the other site";
    EXPECT_TRUE(log.wait_for(fmt::format("navigation refused: POST {}\n", form), program)) << log.text();
    auto both = std::vector<std::string>{closed, slow};
    std::ranges::sort(both);
    EXPECT_TRUE(wait_until([&] { return browser.opened() == both; })) << log.text();
    EXPECT_EQ(site.requests("/report").size(), 1u) << "the site page was loaded again";
    EXPECT_TRUE(program.running());
}

// The site's page: on its left half a frame of another site, on its right
// half a link to a help page of another site.
std::string framed_link_page(const std::string& help, const std::string& frame)
{
    return fmt::format(R"HTML(<!doctype html><meta charset="utf-8"><title>Agenda</title>
<style>
  html, body {{ margin: 0; height: 100%; }}
  iframe {{ position: fixed; left: 0; top: 0; width: 50%; height: 100%; border: 0; }}
  #help {{ position: fixed; left: 50%; top: 0; right: 0; bottom: 0; display: block; }}
</style>
<iframe src="{}"></iframe>
<a id="help" href="{}">help</a>)HTML",
                       frame, help);
}

// The frame, a button over all of it. The engine lets another site's frame
// send the window elsewhere only once the user has clicked in it: after the
// click, and a pause that no click carries over, it sends the window to an
// address of its own every 300 ms, twenty times; after a pause longer than
// the pace it reports when it set each one, then sends the window to one more.
std::string timer_frame(const std::string& ads)
{
    return fmt::format(R"HTML(<!doctype html><meta charset="utf-8"><title>ads</title>
<style>html, body {{ margin: 0; height: 100%; }} button {{ width: 100%; height: 100%; }}</style>
<button id="go">go</button>
<script>
  var times = [];
  function send(seen) {{ fetch("/report", {{ method: "POST", body: JSON.stringify(seen) }}); }}
  function away(address) {{
    try {{
      top.location = address;
    }} catch (e) {{
      send({{ error: String(e) }});
    }}
  }}
  document.getElementById("go").addEventListener("click", function () {{
    setTimeout(function () {{
      var timer = setInterval(function () {{
        times.push(Date.now());
        away("{0}" + (times.length - 1));
        if (times.length === 20) {{
          clearInterval(timer);
          setTimeout(function () {{
            fetch("/report", {{ method: "POST", body: JSON.stringify({{ times: times }}) }}).then(function () {{
              away("{0}end");
            }});
          }}, 2500);
        }}
      }}, 300);
    }}, 1500);
  }}, {{ once: true }});
  send({{ ready: true }});
</script>)HTML",
                       ads);
}

// The numbers N of the lines "INFO  {prefix}{ads}N" in the log, in order.
std::vector<std::size_t> ad_numbers(const std::string& log, const std::string& prefix, const std::string& ads)
{
    std::vector<std::size_t> numbers;
    const std::string needle = "INFO  " + prefix + ads;
    for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
        const std::size_t start = at + needle.size();
        const std::size_t end = log.find('\n', start);
        const std::string number = log.substr(start, end - start);
        if (!number.empty() && std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; }))
            numbers.push_back(std::stoul(number));
    }
    return numbers;
}

TEST(RealOutsideLinks, AFrameSendingTheWindowAwayByTimerGetsOneAddressEveryTwoSecondsAndAClickGoesAtOnce)
{
    X11Windows windows;
    ASSERT_TRUE(windows.ok()) << "no X display: run under xvfb-run";
    ProgramHome home;
    FakeBrowser browser(home);
    HttpServer site;
    HttpServer other;
    auto on_another_host = [](std::string url) { return url.replace(url.find("127.0.0.1"), 9, "localhost"); };
    const std::string help = on_another_host(other.url("/help"));
    const std::string ads = on_another_host(other.url("/ad/"));
    site.route("GET", "/", HttpResponse::html(framed_link_page(help, on_another_host(other.url("/frame")))));
    other.route("GET", "/frame", HttpResponse::html(timer_frame(ads)));
    other.route("POST", "/report", HttpResponse::text("ok"));

    // What the frame reported, for a failure's message.
    auto other_reports = [&] {
        std::string text;
        for (const auto& request : other.requests("/report"))
            text += request.body + "\n";
        return text;
    };

    LogTail log(home.log_file());
    Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {}, {{"ZELMAR_SITE_URL", site.url("/")}});
    ASSERT_EQ(report(other, program, 0), json({{"ready", true}})) << log.text() << program.error_output();
    ASSERT_TRUE(windows.wait_shown("Agenda")) << log.text();
    auto main = windows.find("Agenda");
    ASSERT_TRUE(main);

    // The user clicks in the frame once, and its timer sets to work.
    std::string failure;
    ASSERT_TRUE(click_in_window(*main, 300, 500, failure)) << failure;
    auto seen = report(other, program, 1);
    ASSERT_TRUE(seen.is_object() && seen["times"].size() == 20) << other_reports() << log.text();
    ASSERT_TRUE(log.wait_for(fmt::format("INFO  external: {}end\n", ads), program)) << log.text();

    // The user's click on the link right after the frame's last address
    // goes at once (not while the frame is at it, whose next address would
    // stop the link's load before the program hears of it).
    ASSERT_TRUE(click_in_window(*main, 1000, 500, failure)) << failure;
    EXPECT_TRUE(log.wait_for(fmt::format("INFO  external: {}\n", help), program)) << log.text();
    EXPECT_EQ(log.text().find("held back (not the user's action, less than 2 s after the last): " + help),
              std::string::npos)
        << log.text();
    const std::vector<std::int64_t> times = seen["times"];

    // Of the twenty, the browser got one at the start and then one whenever
    // two seconds had passed: as the frame's clock saw it, those it got lie
    // far more than 300 ms apart (some leeway for the time each took to
    // reach the program). The others were logged.
    const std::string text = log.text();
    const auto opened = ad_numbers(text, "external: ", ads);
    const auto held = ad_numbers(text, "external held back (not the user's action, less than 2 s after the last): ", ads);
    ASSERT_FALSE(opened.empty()) << text;
    EXPECT_EQ(opened.front(), 0u) << text;
    EXPECT_FALSE(held.empty()) << text;
    EXPECT_LE(opened.size(), static_cast<std::size_t>((times.back() - times.front()) / 2000 + 2)) << text;
    for (std::size_t i = 1; i < opened.size(); ++i) {
        SCOPED_TRACE(opened[i]);
        EXPECT_GE(times.at(opened[i]) - times.at(opened[i - 1]), 1000) << text;
    }
    std::vector<std::string> want;
    for (auto n : opened)
        want.push_back(ads + std::to_string(n));
    want.push_back(ads + "end");
    want.push_back(help);
    std::ranges::sort(want);
    EXPECT_TRUE(wait_until([&] { return browser.opened() == want; })) << text;
    EXPECT_TRUE(other.requests("/help").empty()) << "the window asked the other site itself";
    EXPECT_TRUE(program.running());
}

// The engine keeps the compiled top-frame rule here, under the home's cache.
std::filesystem::path rules_folder(const ProgramHome& home)
{
    return home.path() / "cache" / "be.zelmar.desktop" / "content-rules";
}

// The files of a folder by name; none when it is no folder.
std::vector<std::string> names_in(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator(folder, failed))
        names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

// Whether a file can be made in folder.
bool takes_files(const std::filesystem::path& folder)
{
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

// A folder nobody can write into while this lives, by the file system's
// immutable flag: its mode would not stop root, and the program gives a
// folder of the user's the mode it wants. Only root can set the flag.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::filesystem::path folder) : m_folder(std::move(folder))
    {
        std::filesystem::create_directories(m_folder);
        m_immutable = set_immutable(true);
    }
    ~ReadOnlyFolder()
    {
        if (m_immutable)
            set_immutable(false);
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    bool read_only() const { return m_immutable && !takes_files(m_folder); }

private:
    bool set_immutable(bool on)
    {
        int fd = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0)
            return false;
        int flags = 0;
        bool set = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        set = set && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return set;
    }

    std::filesystem::path m_folder;
    bool m_immutable = false;
};

// The site's page: once loaded, it sends a form to another site; a second
// later it reports, from its own timer, where it is (a page that another
// site's answer replaced reports nothing).
std::string posting_page(const std::string& form)
{
    return fmt::format(R"HTML(<!doctype html><meta charset="utf-8"><title>Agenda</title>
<body>
<form id="form" method="post" action="{}"><input name="patient" value="Jan Peeters"></form>
<script>
  addEventListener("load", function () {{
    document.getElementById("form").submit();
    setTimeout(function () {{
      fetch("/report", {{ method: "POST", body: JSON.stringify({{ href: location.href }}) }});
    }}, 1000);
  }});
</script>)HTML",
                       form);
}

// A site whose page posts to another site, and that other site (on another
// host name), which records whatever reaches it.
struct PostingSite {
    HttpServer site;
    HttpServer other;
    std::string form;

    PostingSite()
    {
        form = other.url("/form");
        form.replace(form.find("127.0.0.1"), 9, "localhost");
        other.route("POST", "/form", HttpResponse::html("<title>posted</title>"));
        site.route("GET", "/", HttpResponse::html(posting_page(form)));
        site.route("POST", "/report", HttpResponse::text("ok"));
    }

    // Starts the program on the site in home with TMPDIR at tmpdir, waits for
    // the index-th report of the site's page and for the form's refusal, and
    // checks that nothing of the form reached the other site or the browser.
    void expect_the_form_refused(const ProgramHome& home, const std::filesystem::path& tmpdir, std::size_t index,
                                 const std::function<void(const std::string& log)>& while_running = nullptr)
    {
        LogTail log(home.log_file());
        Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {},
                        {{"ZELMAR_SITE_URL", site.url("/")}, {"TMPDIR", tmpdir.string()}});
        auto seen = report(site, program, index);
        ASSERT_TRUE(seen.is_object()) << log.text() << program.error_output();
        EXPECT_EQ(seen, json({{"href", site.url("/")}})) << log.text();
        // The form's fate is logged at the action, before it could leave; had
        // it left, at the other site's answer, once that site had it.
        const std::string refused = fmt::format("navigation refused: POST {}\n", form);
        const std::string handed_over = fmt::format("external: {}\n", form);
        EXPECT_TRUE(wait_until([&] {
            auto text = log.text();
            return text.find(refused) != std::string::npos || text.find(handed_over) != std::string::npos;
        })) << log.text();
        EXPECT_TRUE(other.requests("/form").empty()) << "the form's body went to the other site\n" << log.text();
        EXPECT_NE(log.text().find(refused), std::string::npos) << log.text();
        EXPECT_EQ(log.text().find(handed_over), std::string::npos) << "the browser was handed the form's address";
        if (while_running)
            while_running(log.text());
        EXPECT_TRUE(program.running());
    }
};

// What the program left in its private temporary folder (XDG_RUNTIME_DIR in
// the test's home) that the top-frame rule made: nothing, once it is made.
std::vector<std::string> rule_scratch_left(const ProgramHome& home)
{
    std::vector<std::string> left;
    for (const auto& name : names_in(home.path() / "run"))
        if (name.starts_with("content-rules-"))
            left.push_back(name);
    return left;
}

TEST(RealOutsideLinks, ACacheThatCannotHoldTheTopFrameRuleStillKeepsFormsFromOtherSites)
{
    struct Case {
        std::string_view name;
        // Breaks the home's cache; false when this machine cannot.
        std::function<bool(const ProgramHome&, std::optional<ReadOnlyFolder>&)> break_cache;
    };
    const Case cases[] = {
        {"a read-only rules folder",
         [](const ProgramHome& home, std::optional<ReadOnlyFolder>& read_only) {
             read_only.emplace(rules_folder(home));
             return read_only->read_only();
         }},
        {"a file in place of the cache folder",
         [](const ProgramHome& home, std::optional<ReadOnlyFolder>&) {
             write_file(home.path() / "cache", "not a folder");
             return true;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramHome home;
        FakeBrowser browser(home);
        TempFolder tmpdir;
        std::optional<ReadOnlyFolder> read_only;
        if (!c.break_cache(home, read_only)) {
            std::fprintf(stderr, "skipped %s: this test cannot make a folder read-only here\n", c.name.data());
            continue;
        }
        PostingSite posting;
        posting.expect_the_form_refused(home, tmpdir.path(), 0, [&](const std::string& log) {
            EXPECT_NE(log.find("top-frame rule not kept in"), std::string::npos) << log;
            EXPECT_EQ(log.find("top-frame rule not made"), std::string::npos) << log;
            EXPECT_EQ(rule_scratch_left(home), std::vector<std::string>{}) << "the rule's own folder stays";
        });
        EXPECT_EQ(names_in(tmpdir.path()), std::vector<std::string>{}) << "left in TMPDIR";
        EXPECT_EQ(rule_scratch_left(home), std::vector<std::string>{});
        EXPECT_TRUE(browser.opened().empty());
    }
}

TEST(RealOutsideLinks, TheTopFrameRuleIsCompiledOnceAndLaterStartsLoadIt)
{
    ProgramHome home;
    FakeBrowser browser(home);
    TempFolder tmpdir;
    PostingSite posting;
    const std::string compiled = "top-frame rule compiled and kept in";

    // The first start compiles it into the store.
    std::filesystem::path kept;
    struct stat first {};
    posting.expect_the_form_refused(home, tmpdir.path(), 0, [&](const std::string& log) {
        EXPECT_NE(log.find(compiled), std::string::npos) << log;
        auto names = names_in(rules_folder(home));
        ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
        kept = rules_folder(home) / names.front();
        EXPECT_EQ(::stat(kept.c_str(), &first), 0);
    });
    ASSERT_FALSE(kept.empty());

    // A later start finds it and compiles nothing: the same file, untouched,
    // and the rule in force all the same.
    posting.expect_the_form_refused(home, tmpdir.path(), 1, [&](const std::string& log) {
        EXPECT_EQ(log.find(compiled), std::string::npos) << log;
        EXPECT_EQ(names_in(rules_folder(home)), std::vector<std::string>{kept.filename().string()});
        struct stat again {};
        ASSERT_EQ(::stat(kept.c_str(), &again), 0);
        EXPECT_EQ(again.st_ino, first.st_ino);
        EXPECT_EQ(again.st_mtim.tv_sec, first.st_mtim.tv_sec);
        EXPECT_EQ(again.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
    });

    // A site of another origin needs a rule of its own, which takes the
    // place of the one kept for the first.
    PostingSite elsewhere;
    elsewhere.expect_the_form_refused(home, tmpdir.path(), 0, [&](const std::string& log) {
        EXPECT_NE(log.find(compiled), std::string::npos) << log;
        EXPECT_TRUE(wait_until([&] {
            auto names = names_in(rules_folder(home));
            return names.size() == 1 && names.front() != kept.filename().string();
        })) << ::testing::PrintToString(names_in(rules_folder(home)));
    });
    EXPECT_EQ(names_in(tmpdir.path()), std::vector<std::string>{}) << "left in TMPDIR";
    EXPECT_EQ(rule_scratch_left(home), std::vector<std::string>{});
    EXPECT_TRUE(browser.opened().empty());
}

TEST(RealOutsideLinks, TheStartPageOpensWhileTheTopFrameRuleIsOnItsWayAndTheSiteWaitsForIt)
{
    ProgramHome home;
    FakeBrowser browser(home);
    TempFolder tmpdir;
    PostingSite posting;

    // A first start keeps the rule under the name the engine gives it.
    std::filesystem::path kept;
    posting.expect_the_form_refused(home, tmpdir.path(), 0, [&](const std::string&) {
        auto names = names_in(rules_folder(home));
        ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
        kept = rules_folder(home) / names.front();
    });
    ASSERT_FALSE(kept.empty());
    // In its place a pipe that nothing writes to yet: the engine's lookup of
    // the rule waits on it.
    std::filesystem::remove(kept);
    ASSERT_EQ(::mkfifo(kept.c_str(), 0600), 0) << std::strerror(errno);

    // The site answers the start page's check, and sends the start page's
    // hop on to another site.
    std::string away = posting.other.url("/away");
    away.replace(away.find("127.0.0.1"), 9, "localhost");
    posting.other.route("GET", "/away", HttpResponse::html("<title>away</title>"));
    std::atomic<int> asked{0};
    posting.site.route("GET", "/", [&](const HttpRequest&) {
        if (asked++ == 0)
            return HttpResponse::html("<title>Agenda</title>");
        return HttpResponse{.status = 302, .headers = {{"Location", away}}};
    });

    LogTail log(home.log_file());
    Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {},
                    {{"ZELMAR_SITE_URL", posting.site.url("/")}, {"TMPDIR", tmpdir.path().string()}});
    // The start page opens and checks the site while the rule is on its way.
    ASSERT_TRUE(wait_until([&] { return asked.load() >= 1; })) << log.text() << program.error_output();
    // Its hop waits for the rule: no request of the window leaves meanwhile.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(asked.load(), 1) << log.text();
    EXPECT_TRUE(browser.opened().empty());

    // Opened and closed at this end, the pipe gives the engine no rule, which
    // it compiles again; the hop goes on under it, and the other site's page
    // never loads in the window. (Nothing is written: the engine may close
    // its end first.)
    int pipe = -1;
    ASSERT_TRUE(wait_until([&] {
        pipe = ::open(kept.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return pipe >= 0;
    })) << std::strerror(errno);
    ::close(pipe);
    EXPECT_TRUE(wait_until([&] { return browser.opened() == std::vector<std::string>{away}; })) << log.text();
    EXPECT_EQ(asked.load(), 2);
    EXPECT_TRUE(posting.other.requests("/away").empty()) << "the window asked the other site itself";
    EXPECT_NE(log.text().find("top-frame rule compiled and kept in"), std::string::npos) << log.text();
    EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace zelmar::testing
