// The desktop notifications through the real program: a page of the site
// signs its practitioner in, the fake service's long poll hands out the
// practitioner's notifications, which become toasts at the session's
// notification server and a count on the launcher entry; a click on a toast
// opens its page of the site, and the page's sign-out deregisters the device.

#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_real/site_reports.h"
#include "fakes/temp_folder.h"
#include "support/fake_desktop_bus.h"
#include "support/fake_service.h"
#include "support/http_server.h"
#include "support/keyring.h"
#include "support/launcher_signals.h"
#include "support/program.h"

namespace zelmar::testing {
namespace {

using nlohmann::json;
namespace endpoint = service;

constexpr std::string_view credential_service = "be.zelmar.desktop";

// Signs the practitioner in, hides the names in the toasts and reports what
// it heard; once /sign-out answers, signs out and reports again.
constexpr std::string_view practitioner_page = R"HTML(<!doctype html><meta charset="utf-8"><title>Agenda</title>
<script>
  var events = [];
  window.addEventListener("zelmar-desktop:notifications", function (e) { events.push(e.detail); });
  function answer(promise) {
    return promise.then(function (value) { return { value: value === undefined ? "undefined" : value }; },
                        function (error) { return { error: String(error) }; });
  }
  function report(seen) { return fetch("/report", { method: "POST", body: JSON.stringify(seen) }); }
  (async function () {
    var d = window.zelmarDesktop;
    var seen = {};
    seen.before = await answer(d.notifications());
    seen.signedIn = await answer(d.notificationsSignedIn({ token: "device-7f3a", practitionerId: "p1", language: "nl" }));
    seen.hidden = await answer(d.setNotificationNames(false));
    await report(seen);
    await fetch("/sign-out");
    var out = {};
    out.signedOut = await answer(d.notificationsSignedOut());
    out.after = await answer(d.notifications());
    out.events = events;
    await report(out);
  })();
</script>)HTML";

json answered(json value) { return {{"value", std::move(value)}}; }

json status(bool registered, bool show_names)
{
    if (!registered)
        return {{"registered", false}, {"practitionerId", nullptr}, {"language", nullptr}, {"showNames", true}};
    return {{"registered", true}, {"practitionerId", "p1"}, {"language", "nl"}, {"showNames", show_names}};
}

json push(std::string_view id, std::string_view path)
{
    return {{"id", id},
            {"title", fmt::format("New message {}", id)},
            {"body", fmt::format("Émile Dubois <b>sent</b> {}", id)},
            {"body_without_name", fmt::format("A patient sent {}", id)},
            {"path", path}};
}

// Waits for the launcher entry to show `count`: a visible count, or none for 0.
bool wait_for_count(LauncherSignals& launcher, std::int64_t count)
{
    for (std::size_t seen = 0;; ++seen) {
        if (!launcher.wait_for(seen + 1, 60s))
            return false;
        const auto update = launcher.updates()[seen];
        if (update.count == count && update.count_visible == (count != 0))
            return true;
    }
}

bool is_page_load(const HttpRequest& request) { return request.header("sec-fetch-mode") == "navigate"; }

TEST(RealNotifications, ToastsOfTheLongPollOpenTheirPagesUntilThePractitionerSignsOut)
{
    FakeNotificationServer notification_server({"body", "body-markup", "actions"});
    LauncherSignals launcher;
    ProgramHome home;
    HttpServer site;
    FakeService service;
    site.route("GET", "/", HttpResponse::html(std::string(practitioner_page)));
    site.route("POST", "/report", HttpResponse::text("ok"));
    site.route("GET", "/messages/1", HttpResponse::html("<!doctype html><title>Message 1</title>"));
    site.hold("GET", "/sign-out");
    const std::string account = service.base() + " notifications";

    LogTail log(home.log_file());
    Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {},
                    {{"ZELMAR_SITE_URL", site.url("/")}, {"ZELMAR_API_URL", service.base()}});
    ASSERT_TRUE(log.wait_for("notifications registered: false", program)) << program.error_output();

    auto seen = report(site, program);
    ASSERT_TRUE(seen.is_object()) << program.error_output();
    EXPECT_EQ(seen, json({{"before", answered(status(false, true))},
                          {"signedIn", answered(status(true, true))},
                          {"hidden", answered(status(true, false))}}))
        << seen.dump();
    EXPECT_EQ(keyring_secret(credential_service, account),
              R"({"token":"device-7f3a","practitionerId":"p1","language":"nl"})");
    EXPECT_EQ(json::parse(read_file(home.settings_file()), nullptr, false)["names_hidden_for"], json::array({"p1"}));

    // The poll carries the device's token; its answer brings two messages.
    ASSERT_TRUE(service.wait_for(endpoint::next_desktop_pushes, 1, 60s)) << log.text();
    EXPECT_EQ(service.requests(endpoint::next_desktop_pushes)[0].header("x-desktop-device-token"), "device-7f3a");
    service.script(endpoint::next_desktop_pushes,
                   {Answer::json(json{{"messages", {push("n1", "/messages/1"), push("n2", "/messages/2")}}, {"unread", 2}}
                                     .dump())});

    ASSERT_TRUE(notification_server.wait_for(2, 60s)) << log.text();
    auto toasts = notification_server.notifications();
    EXPECT_EQ(toasts[0].summary, "New message n1");
    EXPECT_EQ(toasts[0].body, "A patient sent n1") << "the practitioner hid the names";
    EXPECT_EQ(toasts[1].summary, "New message n2");
    EXPECT_EQ(toasts[1].body, "A patient sent n2");
    ASSERT_TRUE(wait_for_count(launcher, 2)) << log.text();
    // The next long poll is open at the service.
    ASSERT_TRUE(service.wait_for(endpoint::next_desktop_pushes, 2, 60s)) << log.text();

    // A click on the first toast opens its page in a window of the site.
    notification_server.invoke(toasts[0].id, "default");
    ASSERT_TRUE(wait_for(site, "/messages/1", program)) << log.text();
    EXPECT_TRUE(is_page_load(site.requests("/messages/1").back()));

    // The page signs out: the device is deregistered, the badge cleared, and
    // the open poll given up.
    site.release("/sign-out", HttpResponse::text("ok"));
    auto out = report(site, program, 1);
    EXPECT_EQ(out, json({{"signedOut", answered(nullptr)},
                         {"after", answered(status(false, true))},
                         {"events", {status(true, true), status(true, false), status(false, true)}}}))
        << out.dump();
    ASSERT_EQ(service.requests(endpoint::delete_desktop_device).size(), 1u);
    EXPECT_EQ(service.requests(endpoint::delete_desktop_device)[0].header("x-desktop-device-token"), "device-7f3a");
    EXPECT_EQ(keyring_secret(credential_service, account), std::nullopt);
    ASSERT_TRUE(wait_for_count(launcher, 0)) << log.text();
    EXPECT_TRUE(log.wait_for("INFO  notifications signed out\n", program)) << log.text();
    EXPECT_EQ(service.requests(endpoint::next_desktop_pushes).size(), 2u);

    const std::string text = log.text();
    EXPECT_NE(text.find("INFO  notification n1\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("device-7f3a"), std::string::npos) << "the device token never reaches the log";
    EXPECT_EQ(text.find("notifications poll failed"), std::string::npos) << text;
    EXPECT_TRUE(program.running()) << program.error_output();
}

// Signs the practitioner in and reports the answer.
constexpr std::string_view sign_in_page = R"HTML(<!doctype html><meta charset="utf-8"><title>Agenda</title>
<script>
  window.zelmarDesktop.notificationsSignedIn(["device-51c0", "p2", "fr"]).then(
    function (status) { fetch("/report", { method: "POST", body: JSON.stringify(status) }); },
    function (error) { fetch("/report", { method: "POST", body: JSON.stringify({ error: String(error) }) }); });
</script>)HTML";

TEST(RealNotifications, WithoutANotificationServerThePollGoesOnUntilTheServiceForgetsTheDevice)
{
    ProgramHome home;
    HttpServer site;
    FakeService service;
    site.route("GET", "/", HttpResponse::html(std::string(sign_in_page)));
    site.route("POST", "/report", HttpResponse::text("ok"));
    const std::string account = service.base() + " notifications";

    LogTail log(home.log_file());
    Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {},
                    {{"ZELMAR_SITE_URL", site.url("/")}, {"ZELMAR_API_URL", service.base()}});
    auto seen = report(site, program);
    EXPECT_EQ(seen, json({{"registered", true}, {"practitionerId", "p2"}, {"language", "fr"}, {"showNames", true}}))
        << program.error_output();

    // Nobody on the session bus shows toasts: the failure is logged, and the
    // next poll follows.
    ASSERT_TRUE(service.wait_for(endpoint::next_desktop_pushes, 1, 60s)) << log.text();
    service.script(endpoint::next_desktop_pushes,
                   {Answer::json(json{{"messages", {push("n9", "/messages/9")}}, {"unread", 1}}.dump())});
    EXPECT_TRUE(log.wait_for("INFO  notification n9\n", program)) << log.text();
    EXPECT_TRUE(log.wait_for("INFO  notification not shown: ", program)) << log.text();
    ASSERT_TRUE(service.wait_for(endpoint::next_desktop_pushes, 2, 60s)) << log.text();

    // The service no longer knows the device: it is forgotten here too.
    service.script(endpoint::next_desktop_pushes, {Answer::json(R"({"detail":"unknown device"})", 401)});
    EXPECT_TRUE(log.wait_for("INFO  notifications device no longer valid; forgotten\n", program)) << log.text();
    EXPECT_EQ(keyring_secret(credential_service, account), std::nullopt);
    EXPECT_TRUE(service.requests(endpoint::delete_desktop_device).empty());
    EXPECT_EQ(log.text().find("device-51c0"), std::string::npos) << "the device token never reaches the log";
    EXPECT_TRUE(program.running()) << program.error_output();
}

}  // namespace
}  // namespace zelmar::testing
