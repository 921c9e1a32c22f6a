// The real program when the web engine's page process goes: killed under it,
// killed again at every load, or killed at every start by a window too large
// to draw.

#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_real/site_reports.h"
#include "support/http_server.h"
#include "support/program.h"

namespace zelmar::testing {
namespace {

// A site page that reports each time it is loaded.
constexpr std::string_view reporting_page = R"HTML(<!doctype html><meta charset="utf-8"><title>Agenda</title>
<script>fetch("/report", { method: "POST", body: JSON.stringify({ desktop: typeof window.zelmarDesktop }) });</script>)HTML";

class RealPageProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        site.route("GET", "/", HttpResponse::html(std::string(reporting_page)));
        site.route("POST", "/report", HttpResponse::text("ok"));
    }

    ProgramHome home;
    HttpServer site;
    const nlohmann::json loaded = {{"desktop", "object"}};
};

TEST_F(RealPageProcess, AKilledPageProcessIsNoticedAndTheSiteLoadedAgain)
{
    LogTail log(home.log_file());
    Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {}, {{"ZELMAR_SITE_URL", site.url("/")}});
    ASSERT_EQ(report(site, program, 0), loaded) << program.error_output();

    auto page_processes = program.descendants("WebKitWebProces");
    ASSERT_FALSE(page_processes.empty()) << "no page process found";
    for (pid_t pid : page_processes)
        ::kill(pid, SIGKILL);
    EXPECT_TRUE(log.wait_for("INFO  the page process of window main ended (crashed): loading its page again\n", program))
        << log.text();
    // Back through the start page to the site, in a new page process.
    EXPECT_EQ(report(site, program, 1), loaded) << log.text();
    EXPECT_TRUE(program.running());
}

TEST_F(RealPageProcess, APageProcessThatKeepsEndingIsLoadedAgainLaterAndMainShowsTheNoConnectionCard)
{
    LogTail log(home.log_file());
    Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {}, {{"ZELMAR_SITE_URL", site.url("/")}});
    ASSERT_EQ(report(site, program, 0), loaded) << program.error_output();

    const std::string ended = "INFO  the page process of window main ended (crashed)";
    const std::string lines[] = {
        ended + ": loading its page again\n",
        ended + ", 2 times in a row: loading its page again in 1 s\n",
        ended + ", 3 times in a row: the start page with no connection in 2 s\n",
    };
    for (std::size_t i = 0; i < std::size(lines); ++i) {
        SCOPED_TRACE(i);
        auto page_processes = program.descendants("WebKitWebProces");
        ASSERT_FALSE(page_processes.empty()) << "no page process found";
        for (pid_t pid : page_processes)
            ::kill(pid, SIGKILL);
        EXPECT_TRUE(log.wait_for(lines[i], program)) << log.text();
        // The site again: through the start page, from the third time on
        // through its no-connection card, which keeps trying the site.
        ASSERT_EQ(report(site, program, i + 1), loaded) << log.text();
    }
    EXPECT_TRUE(program.running());
}

TEST_F(RealPageProcess, ASavedWindowLargerThanTheScreenComesBackAtTheScreensSize)
{
    // What a broken save once left: the page process died of it at every start.
    write_file(home.config() / "be.zelmar.desktop" / ".window-state.json",
               R"({"main":{"width":32000,"height":32000,"x":0,"y":0,"maximized":false}})");
    LogTail log(home.log_file());
    Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {}, {{"ZELMAR_SITE_URL", site.url("/")}});
    EXPECT_EQ(report(site, program, 0), loaded) << log.text() << program.error_output();
    EXPECT_EQ(log.text().find("page process"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace zelmar::testing
