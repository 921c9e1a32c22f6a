// The real program against the keyring as a practice's desktop has it: the
// real gnome-keyring on a bus of the test's own that starts no Secret Service
// by itself, with other keyrings beside the login one (locked for ever, or
// holding stale copies of the program's entries), its real prompter (gcr's)
// answered by key presses or left open, another client unlocking it, or no
// keyring at all on a new account.

#include <chrono>
#include <filesystem>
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
#include "support/fake_service.h"
#include "support/http_server.h"
#include "support/keyring_daemon.h"
#include "support/keyring_prompter.h"
#include "support/private_bus.h"
#include "support/program.h"

namespace zelmar::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view credential_service = "be.zelmar.desktop";
constexpr std::string_view credential_schema = "be.zelmar.desktop.Credential";

std::string page(std::string_view script)
{
    return fmt::format(R"HTML(<!doctype html><meta charset="utf-8"><title>Agenda</title><script>{}{}</script>)HTML",
                       page_functions, script);
}

const json cache = {{"user", {{"id", "A"}, {"name", "Dr. Anne Peeters"}}}, {"week", "2024-W19"}};

// One user's computer: the home, the keyrings and the service.
struct Computer {
    ProgramHome home;
    TempFolder keyrings;
    FakeService service;

    Computer()
    {
        for (const char* path : {"/report", "/locked", "/first"})
            site().route("POST", path, HttpResponse::text("ok"));
        site().route("POST", "/go/more", HttpResponse::text("wait"));
    }
    HttpServer& site() { return service.server(); }
    fs::path product() const { return home.data() / "Zelmar"; }
    std::string account(std::string_view what = {}) const
    {
        return what.empty() ? service.base() : fmt::format("{} {}", service.base(), what);
    }
    // The attributes of the program's entry for the account.
    std::map<std::string, std::string> entry(std::string_view what = {}) const
    {
        return {{"service", std::string(credential_service)}, {"account", account(what)}};
    }
};

// The desktop's keyring prompter, on a display of its own.
void make_prompter(std::unique_ptr<KeyringPrompter>& prompter)
{
    try {
        prompter = std::make_unique<KeyringPrompter>();
    } catch (const std::runtime_error& error) {
        FAIL() << error.what();
    }
}

// What the page found once the keyring answered: everything the earlier run kept.
void expect_everything_back(json seen)
{
    EXPECT_EQ(seen["workstation"]["paired"], true) << seen.dump();
    EXPECT_EQ(seen["notifications"]["registered"], true) << seen.dump();
    EXPECT_EQ(seen["notifications"]["practitionerId"], "p1") << seen.dump();
    EXPECT_EQ(seen["cache"], json({{"value", cache}})) << seen.dump();
}

// What the page was told while the keyring had not answered: not known yet.
void expect_not_known_yet(json meanwhile)
{
    EXPECT_EQ(meanwhile["member"], json({{"value", nullptr}})) << meanwhile.dump();
    EXPECT_EQ(meanwhile["pair"], json({{"error", "the credential store has not answered yet"}})) << meanwhile.dump();
    EXPECT_EQ(meanwhile["read"], json({{"value", nullptr}})) << meanwhile.dump();
}

// A second keyring, locked and never used by the program, beside an unlocked
// login one: every call that needs a secret answers, nothing asks the user to
// unlock it, a sign-out's removals are made at once, and a hundred sign-ins
// later the daemon holds no more than two of the program's sessions.
TEST(RealDesktopKeyring, ALockedSecondKeyringNeverHoldsAPairingNorPromptsAndOneSessionServes)
{
    Computer computer;
    PrivateBus bus(Activation::None);
    KeyringDaemon keyring(bus.address(), computer.keyrings.path());
    const std::string work = keyring.create_collection("work");
    keyring.lock(work);
    PromptCalls prompts(bus.address());

    computer.site().route("GET", "/", HttpResponse::html(page(fmt::format(R"JS(
  (async function () {{
    var d = window.zelmarDesktop, seen = {{}};
    seen.pair = await answer(d.pairWorkstation("ABCD1234"));
    seen.member = await answer(d.offlineCache.wipe("A"));
    seen.write = await answer(d.offlineCache.write({cache}));
    seen.signedIn = await answer(d.notificationsSignedIn({{ token: "device-7f3a", practitionerId: "p1", language: "nl" }}));
    seen.wipe = await answer(d.offlineCache.wipe(null));
    seen.signedOut = await answer(d.notificationsSignedOut());
    fetch("/first", {{ method: "POST", body: JSON.stringify(seen) }});
    await until("more");
    var failed = [];
    for (var i = 0; i < 100; ++i) {{
      var one = await answer(d.notificationsSignedIn({{ token: "device-" + (i % 2), practitionerId: "p" + i, language: "fr" }}));
      if (!one.value) failed.push(one);
    }}
    fetch("/report", {{ method: "POST", body: JSON.stringify({{ failed: failed }}) }});
  }})();
)JS",
                                                                          fmt::arg("cache", cache.dump())))));
    LogTail log(computer.home.log_file());
    Program program(computer.home, ZELMAR_DESKTOP_EXECUTABLE, {}, on_bus(computer.site(), bus.address()));
    json seen = report(computer.site(), program, 0, "/first");
    ASSERT_TRUE(seen.is_object()) << log.text() << program.error_output();
    EXPECT_TRUE(seen["pair"].contains("value")) << seen.dump() << log.text();
    EXPECT_EQ(seen["write"], json({{"value", nullptr}})) << seen.dump() << log.text();
    EXPECT_TRUE(seen["signedIn"].contains("value")) << seen.dump() << log.text();
    EXPECT_EQ(seen["wipe"], json({{"value", nullptr}})) << seen.dump();
    EXPECT_EQ(seen["signedOut"], json({{"value", nullptr}})) << seen.dump();
    // The removals were made: nothing waits in the ledger, and the keyring
    // holds the pairing alone.
    EXPECT_TRUE(wait_until([&] { return !fs::exists(computer.product() / "credential-removals.json"); }, 20s))
        << log.text();
    EXPECT_EQ(keyring.items(login_collection, computer.entry()).size(), 1u);
    EXPECT_TRUE(keyring.items(login_collection, computer.entry("offline cache")).empty());
    EXPECT_TRUE(keyring.items(login_collection, computer.entry("notifications")).empty());

    computer.site().route("POST", "/go/more", HttpResponse::text("go"));
    seen = report(computer.site(), program);
    ASSERT_TRUE(seen.is_object()) << log.text() << program.error_output();
    EXPECT_EQ(seen["failed"], json::array()) << seen.dump();
    EXPECT_EQ(prompts.shown(), 0u);
    EXPECT_LE(keyring.sessions(), 2u);
    EXPECT_EQ(log.text().find("keyring is locked"), std::string::npos) << log.text();
    // The other keyring was never the program's: nothing was written there.
    keyring.unlock(work);
    EXPECT_TRUE(keyring.items(work, {{"service", std::string(credential_service)}}).empty());
    EXPECT_TRUE(program.running());
}

// Stale copies of the program's entries in another, unlocked keyring (a
// restored backup) while the login keyring is locked: the program reads none
// of them, sends none to the service and deletes none; once the login keyring
// is unlocked, everything the earlier run kept comes back.
TEST(RealDesktopKeyring, StaleCopiesInAnotherKeyringAreNeitherReadNorDeletedWhileLoginIsLocked)
{
    Computer computer;
    ASSERT_NO_FATAL_FAILURE(run_earlier(computer.site(), computer.home, computer.keyrings, cache));
    const std::size_t checks_before = computer.service.requests(service::workstation_self).size();

    PrivateBus bus(Activation::None);
    KeyringDaemon keyring(bus.address(), computer.keyrings.path(), KeyringStart::Locked);
    const std::string restored = keyring.create_collection("restored");
    for (const char* what : {"", "offline cache", "notifications"}) {
        auto attributes = computer.entry(what);
        attributes["xdg:schema"] = std::string(credential_schema);
        keyring.add_item(restored, attributes,
                         std::string_view(what).empty()            ? "wst-stale0001"
                         : std::string_view(what) == "notifications" ? R"({"token":"device-stale","practitionerId":"p0","language":"nl"})"
                                                                     : "c3RhbGUga2V5");
    }

    computer.site().route("GET", "/", HttpResponse::html(locked_start_page(std::chrono::minutes(10))));
    LogTail log(computer.home.log_file());
    Program program(computer.home, ZELMAR_DESKTOP_EXECUTABLE, {"--autostart"},
                    on_bus(computer.site(), bus.address()));
    json meanwhile = report(computer.site(), program, 0, "/locked");
    ASSERT_TRUE(meanwhile.is_object()) << log.text() << program.error_output();
    expect_not_known_yet(meanwhile);

    keyring.unlock_login();
    const auto unlocked = std::chrono::steady_clock::now();
    // The earlier run's own report was the first.
    json seen = report(computer.site(), program, 1);
    ASSERT_TRUE(seen.is_object()) << log.text() << program.error_output();
    EXPECT_LT(std::chrono::steady_clock::now() - unlocked, 10s) << log.text();
    expect_everything_back(seen);
    ASSERT_TRUE(computer.service.wait_for(service::workstation_self, checks_before + 1, 30s)) << log.text();
    for (const auto& request : computer.service.requests())
        EXPECT_NE(request.header("x-workstation-token"), "wst-stale0001") << request.path;
    for (const auto& request : computer.service.requests(service::next_desktop_pushes))
        EXPECT_NE(request.header("x-desktop-device-token"), "device-stale");
    EXPECT_EQ(log.text().find("offline cache wiped"), std::string::npos) << log.text();
    EXPECT_EQ(cache_file_count(computer.product()), 1u);
    // The stale copies are another keyring's: all three stay.
    EXPECT_EQ(keyring.items(restored, {{"service", std::string(credential_service)}}).size(), 3u);
    EXPECT_TRUE(program.running());
}

// A start at login with the login keyring locked and its prompter shown on
// the desktop. `answer` is what happens to the prompt once it is open; the
// page must then find everything the earlier run kept within ten seconds.
void start_at_login_with_the_prompt(const std::function<void(KeyringDaemon&, KeyringPrompter&, PromptCalls&)>& answer)
{
    Computer computer;
    ASSERT_NO_FATAL_FAILURE(run_earlier(computer.site(), computer.home, computer.keyrings, cache));
    std::unique_ptr<KeyringPrompter> prompter;
    ASSERT_NO_FATAL_FAILURE(make_prompter(prompter));
    PrivateBus bus(prompter->services());
    KeyringDaemon keyring(bus.address(), computer.keyrings.path(), KeyringStart::Locked);
    PromptCalls prompts(bus.address());

    computer.site().route("GET", "/", HttpResponse::html(locked_start_page(std::chrono::minutes(10))));
    LogTail log(computer.home.log_file());
    Program program(computer.home, ZELMAR_DESKTOP_EXECUTABLE, {"--autostart"},
                    on_bus(computer.site(), bus.address()));
    ASSERT_TRUE(prompter->wait_dialogs(1)) << log.text() << program.error_output();
    json meanwhile = report(computer.site(), program, 0, "/locked");
    ASSERT_TRUE(meanwhile.is_object()) << log.text() << program.error_output();
    expect_not_known_yet(meanwhile);

    ASSERT_NO_FATAL_FAILURE(answer(keyring, *prompter, prompts));
    const auto answered = std::chrono::steady_clock::now();
    // The earlier run's own report was the first.
    json seen = report(computer.site(), program, 1);
    ASSERT_TRUE(seen.is_object()) << log.text() << program.error_output();
    EXPECT_LT(std::chrono::steady_clock::now() - answered, 10s) << log.text();
    expect_everything_back(seen);
    EXPECT_TRUE(keyring.on_bus());
    EXPECT_EQ(prompts.shown(), 1u) << log.text();
    EXPECT_EQ(prompts.dismissed(), 0u) << log.text();
    EXPECT_LE(keyring.sessions(), 2u);
    EXPECT_EQ(computer.service.requests(service::pair).size(), 1u);
    EXPECT_EQ(log.text().find("offline cache wiped"), std::string::npos) << log.text();
    EXPECT_TRUE(program.running()) << log.text() << program.error_output();
}

// Nobody is at the computer for five minutes: the prompt stays open, the
// daemon on the bus, and no second prompt comes meanwhile; the password the
// user then types unlocks what the program waits for.
TEST(RealDesktopKeyring, APromptLeftOpenFiveMinutesStaysTheOneAndTheTypedPasswordIsUsed)
{
    start_at_login_with_the_prompt([](KeyringDaemon& keyring, KeyringPrompter& prompter, PromptCalls& prompts) {
        const auto until = std::chrono::steady_clock::now() + 5min;
        while (std::chrono::steady_clock::now() < until) {
            ASSERT_TRUE(keyring.on_bus());
            ASSERT_EQ(prompter.dialogs(), 1u);
            ASSERT_EQ(prompts.shown(), 1u);
            ASSERT_EQ(prompts.dismissed(), 0u);
            std::this_thread::sleep_for(1s);
        }
        EXPECT_LE(keyring.sessions(), 2u);
        prompter.enter_password("test");
    });
}

// Another client (the desktop's own login, a keyring manager) unlocks the
// keyring while the program's prompt is open: the program reads at once and
// leaves the prompt to the user.
TEST(RealDesktopKeyring, AnUnlockByAnotherClientWhileThePromptIsOpenGivesEverythingBackWithinSeconds)
{
    start_at_login_with_the_prompt([](KeyringDaemon& keyring, KeyringPrompter&, PromptCalls&) { keyring.unlock_login(); });
}

// A new account with no keyring at all: a pairing first asks the user to
// make one. Declined, the pairing fails and the service made no workstation;
// made, the pairing goes through and the token is kept there.
TEST(RealDesktopKeyring, APairingWithNoKeyringMakesOneFirstAndLeavesNoWorkstationWhenDeclined)
{
    Computer computer;
    std::unique_ptr<KeyringPrompter> prompter;
    ASSERT_NO_FATAL_FAILURE(make_prompter(prompter));
    PrivateBus bus(prompter->services());
    KeyringDaemon keyring(bus.address(), computer.keyrings.path(), KeyringStart::NoKeyring);
    computer.site().route("GET", "/", HttpResponse::html(page(R"JS(
  (async function () {
    var d = window.zelmarDesktop;
    var first = await answer(d.pairWorkstation("ABCD1234"));
    await fetch("/first", { method: "POST", body: JSON.stringify(first) });
    var second = await answer(d.pairWorkstation("ABCD1234"));
    fetch("/report", { method: "POST", body: JSON.stringify({ second: second, status: await d.workstation() }) });
  })();
)JS")));
    LogTail log(computer.home.log_file());
    Program program(computer.home, ZELMAR_DESKTOP_EXECUTABLE, {}, on_bus(computer.site(), bus.address()));

    ASSERT_TRUE(prompter->wait_dialogs(1)) << log.text() << program.error_output();
    prompter->dismiss();
    json first = report(computer.site(), program, 0, "/first");
    ASSERT_TRUE(first.is_object()) << log.text() << program.error_output();
    EXPECT_TRUE(first.contains("error")) << first.dump();
    EXPECT_TRUE(computer.service.requests(service::pair).empty()) << log.text();
    EXPECT_TRUE(computer.service.requests(service::revoke_workstation).empty());

    ASSERT_TRUE(prompter->wait_dialogs(1)) << log.text() << program.error_output();
    prompter->enter_new_password("newkeyring1");
    json seen = report(computer.site(), program);
    ASSERT_TRUE(seen.is_object()) << log.text() << program.error_output();
    EXPECT_TRUE(seen["second"].contains("value")) << seen.dump() << log.text();
    EXPECT_EQ(seen["status"]["paired"], true) << seen.dump();
    EXPECT_EQ(computer.service.requests(service::pair).size(), 1u);
    EXPECT_TRUE(computer.service.requests(service::revoke_workstation).empty());
    EXPECT_TRUE(keyring.on_bus());
    EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace zelmar::testing
