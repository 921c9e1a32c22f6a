// Links and forms of a site page that lead to other sites, through the real
// program: nothing of the window reaches the other site, the browser (a fake
// one that the desktop's defaults name) gets the addresses it can open, and
// the site page stays and runs on.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_real/site_reports.h"
#include "fakes/temp_folder.h"
#include "support/http_server.h"
#include "support/program.h"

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

}  // namespace
}  // namespace zelmar::testing
