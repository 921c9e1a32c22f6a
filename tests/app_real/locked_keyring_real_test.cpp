// The real program on a desktop whose keyring is locked and whose unlock
// prompt nobody answers: a bus of its own holds a Secret Service that asks
// for the prompt and never completes it. The start reads the offline cache's
// key through that service, and must not wait for it; what the keyring keeps
// is not known until it answers, and comes back then.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_real/keyring_runs.h"
#include "app_real/site_reports.h"
#include "fakes/temp_folder.h"
#include "support/command.h"
#include "support/fake_service.h"
#include "support/http_server.h"
#include "support/keyring_daemon.h"
#include "support/private_bus.h"
#include "support/program.h"
#include "support/secret_service_fake.h"

namespace zelmar::testing {
namespace {

// The site's page, which reports whether it has the desktop's bridge.
void serve_reporting_page(HttpServer& site)
{
    site.route("GET", "/", HttpResponse::html(R"HTML(<!doctype html><meta charset="utf-8"><title>Agenda</title>
<script>fetch("/report", { method: "POST", body: JSON.stringify({ desktop: typeof window.zelmarDesktop }) });</script>)HTML"));
    site.route("POST", "/report", HttpResponse::text("ok"));
}

TEST(RealLockedKeyring, TheWindowAndTheSiteComeWhileTheUnlockPromptWaits)
{
    PrivateBus bus;
    LockedSecretService keyring(bus.address());
    ProgramHome home;
    HttpServer site;
    serve_reporting_page(site);

    LogTail log(home.log_file());
    Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {},
                    {{"ZELMAR_SITE_URL", site.url("/")}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    // The start asked the keyring, which shows its prompt and never answers.
    ASSERT_TRUE(keyring.wait_prompted()) << program.error_output();
    auto seen = report(site, program);
    ASSERT_TRUE(seen.is_object()) << log.text() << program.error_output();
    EXPECT_EQ(seen, nlohmann::json({{"desktop", "object"}}));
    // The key is not known yet: the log claims no cache either way, and
    // nothing is wiped.
    EXPECT_EQ(log.text().find("offline cache present"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("offline cache wiped"), std::string::npos) << log.text();
    EXPECT_TRUE(program.running());
}

// A start at login where the user declines the keyring's unlock prompt: the
// start's three lookups share that one prompt, and the reads made again after
// it (on their back-off) meet the keyring locked without asking the user
// again. Takes a minute, which is its point: nothing more happens in it.
TEST(RealLockedKeyring, ADeclinedUnlockPromptIsNotShownAgainWithinAMinute)
{
    PrivateBus bus(Activation::None);
    LockedSecretService keyring(bus.address(), PromptAnswer::Dismissed);
    ProgramHome home;
    HttpServer site;
    serve_reporting_page(site);

    LogTail log(home.log_file());
    Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {},
                    {{"ZELMAR_SITE_URL", site.url("/")}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    ASSERT_TRUE(keyring.wait_prompted()) << program.error_output();
    const std::size_t searches = keyring.searched().size();
    auto seen = report(site, program);
    ASSERT_TRUE(seen.is_object()) << log.text() << program.error_output();
    EXPECT_FALSE(keyring.wait_prompted(2, std::chrono::seconds(60))) << log.text();
    // Meanwhile the program read the keyring again, and found it locked.
    EXPECT_GT(keyring.searched().size(), searches) << log.text();
    EXPECT_EQ(keyring.prompts(), 1u);
    EXPECT_TRUE(program.running()) << log.text() << program.error_output();
}

TEST(RealLockedKeyring, WhatAnEarlierRunKeptComesBackOnceTheKeyringAnswers)
{
    using nlohmann::json;
    ProgramHome home;
    TempFolder keyrings;
    FakeService service;
    auto& site = service.server();
    site.route("POST", "/report", HttpResponse::text("ok"));
    site.route("POST", "/locked", HttpResponse::text("ok"));
    const json cache = {{"user", {{"id", "A"}, {"name", "Dr. Anne Peeters"}}},
                        {"appointments", {{{"id", 1}, {"start", "2024-05-06T09:00:00+02:00"}}}},
                        {"week", "2024-W19"}};
    const auto product = home.data() / "Zelmar";

    // The earlier run, with the keyring unlocked.
    ASSERT_NO_FATAL_FAILURE(run_earlier(site, home, keyrings, cache));

    // The start at login: the keyring's unlock prompt waits for a user who
    // is not there yet.
    const std::size_t polls_before = service.requests(service::next_desktop_pushes).size();
    EXPECT_TRUE(service.requests(service::workstation_self).empty());
    PrivateBus bus(Activation::None);
    auto locked = std::make_unique<LockedSecretService>(bus.address());
    site.route("GET", "/", HttpResponse::html(locked_start_page(std::chrono::seconds(150))));
    LogTail log(home.log_file());
    Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {}, on_bus(site, bus.address()));
    ASSERT_TRUE(locked->wait_prompted()) << program.error_output();
    auto meanwhile = report(site, program, 0, "/locked");
    ASSERT_TRUE(meanwhile.is_object()) << log.text() << program.error_output();
    // Nothing is taken for absent: the member's report waits, no token is
    // made over the stored one, and the cache stays on disk.
    EXPECT_EQ(meanwhile["member"], json({{"value", nullptr}})) << meanwhile.dump();
    EXPECT_EQ(meanwhile["pair"], json({{"error", "the credential store has not answered yet"}})) << meanwhile.dump();
    EXPECT_EQ(meanwhile["read"], json({{"value", nullptr}})) << meanwhile.dump();
    EXPECT_EQ(log.text().find("offline cache wiped"), std::string::npos) << log.text();
    EXPECT_EQ(cache_file_count(product), 1u);
    EXPECT_EQ(service.requests(service::pair).size(), 1u);

    // The user unlocks: the earlier run's keyring answers on the bus.
    locked.reset();
    KeyringDaemon keyring(bus.address(), keyrings.path());
    const auto answering = std::chrono::steady_clock::now();
    auto seen = report(site, program, 1);
    const auto took = std::chrono::steady_clock::now() - answering;
    ASSERT_TRUE(seen.is_object()) << log.text() << program.error_output();
    EXPECT_LT(took, std::chrono::seconds(10)) << log.text();
    EXPECT_EQ(seen["workstation"]["paired"], true) << seen.dump();
    EXPECT_EQ(seen["notifications"],
              json({{"registered", true}, {"practitionerId", "p1"}, {"language", "nl"}, {"showNames", true}}))
        << seen.dump();
    EXPECT_EQ(seen["cache"], json({{"value", cache}})) << seen.dump();
    EXPECT_EQ(cache_file_count(product), 1u);
    EXPECT_EQ(log.text().find("offline cache wiped"), std::string::npos) << log.text();
    // The earlier registration polls again with its own device token, and
    // the token found late is the earlier pairing's.
    ASSERT_TRUE(service.wait_for(service::next_desktop_pushes, polls_before + 1, std::chrono::seconds(30))) << log.text();
    EXPECT_EQ(service.requests(service::next_desktop_pushes).back().header("x-desktop-device-token"), "device-7f3a");
    ASSERT_TRUE(service.wait_for(service::workstation_self, 1, std::chrono::seconds(30))) << log.text();
    EXPECT_EQ(service.requests(service::workstation_self).back().header("x-workstation-token"),
              std::string(service::token));
    EXPECT_EQ(service.requests(service::pair).size(), 1u);
    EXPECT_TRUE(program.running());
}

// What the keyring on the bus keeps for the account, as another program sees
// it: the secret, or none.
std::optional<std::string> keyring_lookup(const std::string& bus_address, const std::string& account)
{
    std::string failure;
    auto found = run_command({"env", "DBUS_SESSION_BUS_ADDRESS=" + bus_address, "secret-tool", "lookup", "service",
                              "be.zelmar.desktop", "account", account},
                             failure);
    if (!found || found->status != 0)
        return std::nullopt;
    return found->output;
}

// A start at login with the real gnome-keyring, its login collection locked
// (the desktop has not unlocked it yet, or its password is not the login's),
// unlocked a minute later by another client, as the desktop does once the
// user logs in: nothing the earlier run kept is wiped or replaced meanwhile,
// and once it is unlocked the computer is paired, the cache reads back and the
// registration polls, within seconds.
TEST(RealLockedKeyring, ARealKeyringUnlockedAMinuteLateLosesNothingAndGivesEverythingBack)
{
    using nlohmann::json;
    ProgramHome home;
    TempFolder keyrings;
    FakeService service;
    auto& site = service.server();
    site.route("POST", "/report", HttpResponse::text("ok"));
    site.route("POST", "/locked", HttpResponse::text("ok"));
    const json cache = {{"user", {{"id", "A"}, {"name", "Dr. Anne Peeters"}}},
                        {"appointments", {{{"id", 1}, {"start", "2024-05-06T09:00:00+02:00"}}}}};
    const auto product = home.data() / "Zelmar";
    const std::string key_account = service.base() + " offline cache";
    std::optional<std::string> key_record;
    ASSERT_NO_FATAL_FAILURE(run_earlier(site, home, keyrings, cache, [&](const std::string& bus_address) {
        key_record = keyring_lookup(bus_address, key_account);
    }));
    ASSERT_TRUE(key_record);
    const std::size_t polls_before = service.requests(service::next_desktop_pushes).size();
    const std::size_t checks_before = service.requests(service::workstation_self).size();

    PrivateBus bus(Activation::None);
    KeyringDaemon keyring(bus.address(), keyrings.path(), KeyringStart::Locked);
    site.route("GET", "/", HttpResponse::html(locked_start_page(std::chrono::seconds(150))));
    LogTail log(home.log_file());
    Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {"--autostart"}, on_bus(site, bus.address()));
    auto meanwhile = report(site, program, 0, "/locked");
    ASSERT_TRUE(meanwhile.is_object()) << log.text() << program.error_output();
    EXPECT_EQ(meanwhile["member"], json({{"value", nullptr}})) << meanwhile.dump();
    EXPECT_EQ(meanwhile["pair"], json({{"error", "the credential store has not answered yet"}})) << meanwhile.dump();
    EXPECT_EQ(meanwhile["read"], json({{"value", nullptr}})) << meanwhile.dump();

    // A minute with the keyring locked: its answer is "not known yet" all the
    // while, never "absent".
    std::this_thread::sleep_for(std::chrono::seconds(60));
    EXPECT_EQ(log.text().find("offline cache wiped"), std::string::npos) << log.text();
    EXPECT_EQ(cache_file_count(product), 1u);
    EXPECT_EQ(service.requests(service::pair).size(), 1u);
    EXPECT_EQ(service.requests(service::next_desktop_pushes).size(), polls_before);

    keyring.unlock_login();
    const auto unlocked = std::chrono::steady_clock::now();
    auto seen = report(site, program, 1);
    ASSERT_TRUE(seen.is_object()) << log.text() << program.error_output();
    EXPECT_LT(std::chrono::steady_clock::now() - unlocked, std::chrono::seconds(10)) << log.text();
    EXPECT_EQ(seen["workstation"]["paired"], true) << seen.dump();
    EXPECT_EQ(seen["notifications"]["registered"], true) << seen.dump();
    EXPECT_EQ(seen["cache"], json({{"value", cache}})) << seen.dump();
    EXPECT_TRUE(service.wait_for(service::next_desktop_pushes, polls_before + 1, std::chrono::seconds(10))) << log.text();
    EXPECT_EQ(service.requests(service::next_desktop_pushes).back().header("x-desktop-device-token"), "device-7f3a");
    EXPECT_TRUE(service.wait_for(service::workstation_self, checks_before + 1, std::chrono::seconds(10))) << log.text();
    // Nothing was made over what the keyring kept.
    EXPECT_EQ(keyring_lookup(bus.address(), key_account), key_record);
    EXPECT_EQ(cache_file_count(product), 1u);
    EXPECT_EQ(service.requests(service::pair).size(), 1u);
    EXPECT_EQ(log.text().find("offline cache wiped"), std::string::npos) << log.text();
    EXPECT_TRUE(program.running());
}

// The page of a sign-out: the member and the practitioner sign out, then it
// reports what it was told.
constexpr std::string_view sign_out_page = R"HTML(<!doctype html><meta charset="utf-8"><title>Agenda</title>
<script>
  function answer(promise) {
    return promise.then(function (value) { return { value: value === undefined ? "undefined" : value }; },
                        function (error) { return { error: String(error) }; });
  }
  (async function () {
    var d = window.zelmarDesktop, seen = {};
    seen.wipe = await answer(d.offlineCache.wipe(null));
    seen.signedOut = await answer(d.notificationsSignedOut());
    fetch("/report", { method: "POST", body: JSON.stringify(seen) });
  })();
</script>)HTML";

// The page of the next start: what it finds kept.
constexpr std::string_view found_page = R"HTML(<!doctype html><meta charset="utf-8"><title>Agenda</title>
<script>
  (async function () {
    var d = window.zelmarDesktop, seen = {};
    seen.cache = await d.offlineCache.read();
    seen.notifications = await d.notifications();
    fetch("/report", { method: "POST", body: JSON.stringify(seen) });
  })();
</script>)HTML";

// What the keyring on the bus keeps for the account, as another program sees it.
std::string keyring_search(const std::string& bus_address, const std::string& account)
{
    std::string failure;
    auto found = run_command({"env", "DBUS_SESSION_BUS_ADDRESS=" + bus_address, "secret-tool", "search", "--all",
                              "service", "be.zelmar.desktop", "account", account},
                             failure);
    return found ? found->output : failure;
}

TEST(RealLockedKeyring, ASignOutWhileTheKeyringIsSilentWipesTheCacheAndNothingComesBackAtTheNextStart)
{
    using nlohmann::json;
    ProgramHome home;
    TempFolder keyrings;
    FakeService service;
    auto& site = service.server();
    site.route("POST", "/report", HttpResponse::text("ok"));
    const json cache = {{"user", {{"id", "A"}}}, {"appointments", {{{"id", 1}}}}};
    const auto product = home.data() / "Zelmar";

    // The earlier run keeps member A's cache, the pairing and the registration.
    ASSERT_NO_FATAL_FAILURE(run_earlier(site, home, keyrings, cache));

    // A start whose Secret Service answers nothing at all; the page signs
    // out at once. The file goes then, without the key; the program ends
    // before the store ever answers.
    {
        PrivateBus bus(Activation::None);
        LockedSecretService silent(bus.address());
        silent.hold_calls(true);
        site.route("GET", "/", HttpResponse::html(std::string(sign_out_page)));
        LogTail log(home.log_file());
        Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {}, on_bus(site, bus.address()));
        auto seen = report(site, program, 1);
        ASSERT_TRUE(seen.is_object()) << log.text() << program.error_output();
        EXPECT_EQ(seen, json({{"wipe", {{"value", nullptr}}}, {"signedOut", {{"value", nullptr}}}})) << seen.dump();
        EXPECT_EQ(cache_file_count(product), 0u) << log.text();
        EXPECT_NE(log.text().find("INFO  offline cache wiped\n"), std::string::npos) << log.text();
        EXPECT_TRUE(std::filesystem::exists(product / "credential-removals.json"));
    }

    // The next start has the keyring again, unlocked: the member's data
    // never reads back, the practitioner is not registered, and the
    // entries are gone from the keyring.
    PrivateBus bus(Activation::None);
    KeyringDaemon keyring(bus.address(), keyrings.path());
    const std::size_t polls_before = service.requests(service::next_desktop_pushes).size();
    site.route("GET", "/", HttpResponse::html(std::string(found_page)));
    LogTail log(home.log_file());
    Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {}, on_bus(site, bus.address()));
    auto seen = report(site, program, 2);
    ASSERT_TRUE(seen.is_object()) << log.text() << program.error_output();
    EXPECT_EQ(seen["cache"], nullptr) << seen.dump();
    EXPECT_EQ(seen["notifications"]["registered"], false) << seen.dump();
    ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists(product / "credential-removals.json"); }))
        << log.text();
    const std::string api_base = service.base();
    EXPECT_EQ(keyring_search(bus.address(), api_base + " offline cache"), "");
    EXPECT_EQ(keyring_search(bus.address(), api_base + " notifications"), "");
    // The pairing was not signed out: it stays.
    EXPECT_NE(keyring_search(bus.address(), api_base), "");
    EXPECT_EQ(service.requests(service::next_desktop_pushes).size(), polls_before);
    EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace zelmar::testing
