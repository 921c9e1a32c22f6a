// The real program on a desktop whose settings name a proxy, as a practice's
// mandatory one: the web view loads the site through it, and the program's
// own requests to the service (the pairing, then the print jobs' long poll)
// go through the same proxy.

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app_real/site_reports.h"
#include "support/fake_service.h"
#include "support/program.h"
#include "support/recording_proxy.h"

namespace zelmar::testing {
namespace {

// A page of the site that pairs the computer and posts the answer
// ({"value": …} or {"error": the rejection's text}) to /report.
constexpr std::string_view pairing_page = R"HTML(<!doctype html><meta charset="utf-8"><title>Agenda</title>
<script>
  window.zelmarDesktop.pairWorkstation("ab-cd1234").then(
    function (value) { fetch("/report", { method: "POST", body: JSON.stringify({ value: value }) }); },
    function (error) { fetch("/report", { method: "POST", body: JSON.stringify({ error: String(error) }) }); });
</script>)HTML";

TEST(RealProxy, TheSiteAndTheServiceAreReachedThroughTheProxyThatTheDesktopNames)
{
    ProgramHome home;
    FakeService service;
    auto& site = service.server();
    site.route("GET", "/", HttpResponse::html(std::string(pairing_page)));
    site.route("POST", "/report", HttpResponse::text("ok"));
    RecordingProxy proxy;
    proxy.name_in_desktop_settings(home.config(), "manual", {});
    auto env = RecordingProxy::desktop_settings_environment();
    env["ZELMAR_SITE_URL"] = site.url("/");
    env["ZELMAR_API_URL"] = std::nullopt;

    LogTail log(home.log_file());
    Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {}, env);
    auto seen = report(site, program);
    ASSERT_TRUE(seen.is_object()) << program.error_output() << log.text();
    EXPECT_EQ(seen["value"]["paired"], true) << seen.dump();
    ASSERT_TRUE(service.wait_for(service::next_print_job, 1, std::chrono::seconds(60))) << log.text();

    const auto asked = proxy.asked();
    const auto was_asked = [&](std::string_view prefix) {
        return std::ranges::any_of(asked, [&](const std::string& request) { return request.starts_with(prefix); });
    };
    EXPECT_TRUE(was_asked("GET " + site.url("/"))) << fmt::format("{}", fmt::join(asked, "\n"));
    EXPECT_TRUE(was_asked("POST " + site.url("/report"))) << fmt::format("{}", fmt::join(asked, "\n"));
    EXPECT_TRUE(was_asked(fmt::format("POST {}/api/v1/workstations/pair", service.base())))
        << fmt::format("{}", fmt::join(asked, "\n"));
    EXPECT_TRUE(was_asked(fmt::format("GET {}/api/v1/workstations/me/print-jobs/next?wait=", service.base())))
        << fmt::format("{}", fmt::join(asked, "\n"));
}

}  // namespace
}  // namespace zelmar::testing
