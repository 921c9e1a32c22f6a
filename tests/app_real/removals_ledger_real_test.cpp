// The ledger of the credential removals through the real program and the real
// gnome-keyring: a removal noted in one run never takes a secret that was
// written after it, in that run or a later one, whatever became of the ledger
// file (a folder that cannot be rewritten, a run killed between a write and the
// ledger's rewrite); and a ledger that is damaged, mixed or huge neither holds
// the start nor loses the removals it can still read.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

namespace zelmar::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view ledger_name = "credential-removals.json";

// The member's cache that the first run writes.
const json kept_cache = {{"user", {{"id", "A"}}}, {"week", 1}};

// What a start finds kept: whether it is paired, who is registered for
// notifications and the cache it reads, once the reads have answered.
constexpr std::string_view found_page = R"HTML(<!doctype html><meta charset="utf-8"><title>Agenda</title>
<script>
  (async function () {
    var d = window.zelmarDesktop, seen = {};
    var deadline = Date.now() + 20000;
    for (;;) {
      seen.workstation = await d.workstation();
      seen.notifications = await d.notifications();
      seen.cache = await d.offlineCache.read().catch(function (e) { return String(e); });
      if ((seen.workstation.paired && seen.notifications.registered && seen.cache) || Date.now() > deadline)
        break;
      await new Promise(function (resolve) { setTimeout(resolve, 100); });
    }
    fetch("/report", { method: "POST", body: JSON.stringify(seen) });
  })();
</script>)HTML";

// One user's computer across starts: the home, the keyrings and the service.
struct Computer {
    ProgramHome home;
    TempFolder keyrings;
    FakeService service;

    Computer()
    {
        service.server().route("POST", "/report", HttpResponse::text("ok"));
        service.server().route("POST", "/step", HttpResponse::text("ok"));
    }
    HttpServer& site() { return service.server(); }
    fs::path product() const { return home.data() / "Zelmar"; }
    fs::path ledger() const { return product() / ledger_name; }
    std::string account(std::string_view what) const
    {
        return what.empty() ? service.base() : fmt::format("{} {}", service.base(), what);
    }

    // A start with the keyring unlocked whose page is `page`; the report it posts.
    json start(const std::string& page, std::size_t index)
    {
        PrivateBus bus(Activation::None);
        KeyringDaemon keyring(bus.address(), keyrings.path());
        site().route("GET", "/", HttpResponse::html(page));
        LogTail log(home.log_file());
        Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {}, on_bus(site(), bus.address()));
        json seen = report(site(), program, index);
        if (!seen.is_object())
            ADD_FAILURE() << log.text() << program.error_output();
        m_last_log = log.text();
        return seen;
    }

    const std::string& last_log() const { return m_last_log; }

private:
    std::string m_last_log;
};

// A start finds everything the first run kept.
void expect_all_kept(const json& seen, const std::string& log)
{
    EXPECT_EQ(seen["workstation"]["paired"], true) << seen.dump() << log;
    EXPECT_EQ(seen["notifications"]["registered"], true) << seen.dump() << log;
    EXPECT_EQ(seen["notifications"]["practitionerId"], "p1") << seen.dump() << log;
    EXPECT_EQ(seen["cache"], kept_cache) << seen.dump() << log;
}

// The microseconds of the wall clock now: the marks that a run gives.
std::uint64_t now_mark()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

void write_file(const fs::path& file, const std::string& text)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string read_file(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The files that the program set aside beside the ledger.
std::vector<fs::path> set_aside(const fs::path& product)
{
    std::vector<fs::path> found;
    std::error_code missing;
    for (const auto& entry : fs::directory_iterator(product, missing)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(ledger_name) && name != ledger_name && name.find("damaged") != std::string::npos)
            found.push_back(entry.path());
    }
    return found;
}

// The folder made immutable for as long as this lives (chattr +i: no file in
// it can be made, renamed or removed, not even by root).
class Immutable {
public:
    explicit Immutable(fs::path folder) : m_folder(std::move(folder))
    {
        std::string failure;
        auto done = run_command({"chattr", "+i", m_folder.string()}, failure);
        m_made = done && done->status == 0;
        if (!m_made)
            m_failure = done ? done->output : failure;
    }
    ~Immutable()
    {
        std::string failure;
        (void)run_command({"chattr", "-i", m_folder.string()}, failure);
    }
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    bool made() const { return m_made; }
    const std::string& failure() const { return m_failure; }

private:
    fs::path m_folder;
    bool m_made = false;
    std::string m_failure;
};

// A sign-out and a revocation noted while the keyring was frozen; then the
// product folder cannot be rewritten; the same run pairs again and signs
// another practitioner in. The next start keeps what was written after the
// notes.
TEST(RealRemovalsLedger, RemovalsThatCannotBeRewrittenNeverTakeTheSecretsWrittenAfterThem)
{
    Computer computer;
    ASSERT_TRUE(computer.start(first_run_page(kept_cache), 0).is_object());

    // The second run: the page waits for the test between its steps.
    auto& site = computer.site();
    site.route("POST", "/go/out", HttpResponse::text("wait"));
    site.route("POST", "/go/in", HttpResponse::text("wait"));
    // The member's sign-in report meets a revocation: the token goes.
    computer.service.script(service::signed_in, {401});
    site.route("GET", "/", HttpResponse::html(fmt::format(R"HTML(<!doctype html><meta charset="utf-8"><title>Agenda</title>
<script>{}
  (async function () {{
    var d = window.zelmarDesktop, seen = {{}};
    var deadline = Date.now() + 30000;
    while (!(await d.workstation()).paired && Date.now() < deadline)
      await new Promise(function (resolve) {{ setTimeout(resolve, 100); }});
    fetch("/step", {{ method: "POST", body: "ready" }});
    await until("out");
    seen.revoked = await answer(d.workstationSignedIn("member-token"));
    seen.signedOut = await answer(d.notificationsSignedOut());
    fetch("/step", {{ method: "POST", body: "out" }});
    await until("in");
    seen.pair = await answer(d.pairWorkstation("EFGH5678"));
    seen.signedIn = await answer(d.notificationsSignedIn({{ token: "device-p2", practitionerId: "p2", language: "fr" }}));
    fetch("/report", {{ method: "POST", body: JSON.stringify(seen) }});
  }})();
</script>)HTML",
                                                          page_functions)));
    {
        PrivateBus bus(Activation::None);
        KeyringDaemon keyring(bus.address(), computer.keyrings.path());
        LogTail log(computer.home.log_file());
        Program program(computer.home, ZELMAR_DESKTOP_EXECUTABLE, {}, on_bus(site, bus.address()));
        ASSERT_TRUE(wait_for(site, "/step", program, 1)) << log.text() << program.error_output();
        // The keyring freezes: the removals are noted, not made.
        ASSERT_EQ(::kill(keyring.pid(), SIGSTOP), 0);
        struct Thaw {
            pid_t pid;
            ~Thaw() { ::kill(pid, SIGCONT); }
        } thaw{keyring.pid()};
        site.route("POST", "/go/out", HttpResponse::text("go"));
        ASSERT_TRUE(wait_for(site, "/step", program, 2)) << log.text() << program.error_output();
        ASSERT_TRUE(fs::exists(computer.ledger())) << log.text();
        Immutable frozen_folder(computer.product());
        ASSERT_TRUE(frozen_folder.made()) << frozen_folder.failure();
        ASSERT_EQ(::kill(keyring.pid(), SIGCONT), 0);
        site.route("POST", "/go/in", HttpResponse::text("go"));
        json seen = report(site, program, 1);
        ASSERT_TRUE(seen.is_object()) << log.text() << program.error_output();
        EXPECT_EQ(seen["revoked"], json({{"error", "revoked"}})) << seen.dump();
        EXPECT_TRUE(seen["pair"].contains("value")) << seen.dump() << log.text();
        EXPECT_TRUE(seen["signedIn"].contains("value")) << seen.dump() << log.text();
        // The removals that the frozen keyring held back are made meanwhile;
        // their notes stay in the file that cannot be rewritten.
        EXPECT_TRUE(wait_until([&] { return log.text().find("credential removals not noted") != std::string::npos; }))
            << log.text();
    }
    ASSERT_TRUE(fs::exists(computer.ledger()));

    // The next start, the folder writable again: what the second run wrote
    // after its removals is all there.
    json seen = computer.start(std::string(found_page), 2);
    EXPECT_EQ(seen["workstation"]["paired"], true) << seen.dump() << computer.last_log();
    EXPECT_EQ(seen["notifications"]["practitionerId"], "p2") << seen.dump() << computer.last_log();
    // The member's cache went with the revocation, and its key's removal
    // was made.
    EXPECT_EQ(seen["cache"], nullptr) << seen.dump() << computer.last_log();
}

// A run killed between a write and the ledger's rewrite leaves a note older
// than the secret in the keyring; a run of the earlier version left notes
// without a mark. The next start keeps the first and carries out the second.
TEST(RealRemovalsLedger, ANoteOlderThanTheSecretKeepsItAndAnUnmarkedNoteIsCarriedOut)
{
    Computer computer;
    const std::uint64_t before_first_run = now_mark();
    ASSERT_TRUE(computer.start(first_run_page(kept_cache), 0).is_object());

    write_file(computer.ledger(),
               json::array({json::array({"be.zelmar.desktop", computer.account(""), before_first_run}),
                            json::array({"be.zelmar.desktop", computer.account("notifications"), before_first_run}),
                            json::array({"be.zelmar.desktop", computer.account("offline cache"), before_first_run})})
                   .dump());
    json seen = computer.start(std::string(found_page), 1);
    expect_all_kept(seen, computer.last_log());
    EXPECT_TRUE(wait_until([&] { return !fs::exists(computer.ledger()); })) << computer.last_log();

    // A note of the earlier version takes what was written before it.
    write_file(computer.ledger(), json::array({json::array({"be.zelmar.desktop", computer.account("notifications")})}).dump());
    seen = computer.start(std::string(found_page), 2);
    EXPECT_EQ(seen["workstation"]["paired"], true) << seen.dump() << computer.last_log();
    EXPECT_EQ(seen["notifications"]["registered"], false) << seen.dump() << computer.last_log();
}

// Ledgers as a disk or another program may leave them. Each start finds the
// pairing, the registration and the cache unless a row that reads names them,
// and a ledger it cannot use whole is set aside with its bytes, not
// overwritten.
TEST(RealRemovalsLedger, ADamagedMixedOrHugeLedgerIsSetAsideOrCarriedOutRowByRowAndHoldsNothing)
{
    Computer computer;
    ASSERT_TRUE(computer.start(first_run_page(kept_cache), 0).is_object());
    std::size_t reports = 1;

    // Damaged: no JSON at all. Nothing is removed; the file is set aside.
    const std::string damaged = "[[\"be.zelmar.desktop\", \x01\x02 not json";
    write_file(computer.ledger(), damaged);
    json seen = computer.start(std::string(found_page), reports++);
    expect_all_kept(seen, computer.last_log());
    auto aside = set_aside(computer.product());
    ASSERT_EQ(aside.size(), 1u) << computer.last_log();
    EXPECT_EQ(read_file(aside.front()), damaged);
    EXPECT_NE(computer.last_log().find("credential removals"), std::string::npos) << computer.last_log();

    // Huge: 20 MB of rows that read, far more than the program ever notes.
    // The start is not held by it and nothing is removed.
    {
        std::string huge = "[";
        for (int row = 0; huge.size() < (20u << 20); ++row)
            huge += fmt::format("{}[\"be.zelmar.desktop\",\"https://other-{}.example\",1]", row ? "," : "", row);
        huge += "]";
        write_file(computer.ledger(), huge);
    }
    seen = computer.start(std::string(found_page), reports++);
    expect_all_kept(seen, computer.last_log());
    EXPECT_EQ(set_aside(computer.product()).size(), 2u) << computer.last_log();
    EXPECT_FALSE(fs::exists(computer.ledger()) && fs::file_size(computer.ledger()) > (1u << 20));

    // Mixed: rows of the wrong shape beside one that reads, which is carried
    // out (the registration goes); the others are skipped.
    write_file(computer.ledger(),
               json::array({json::array({"be.zelmar.desktop", 5}), json(7), json::array({"only one"}),
                            json::array({"be.zelmar.desktop", computer.account("notifications"), now_mark()})})
                   .dump());
    seen = computer.start(std::string(found_page), reports++);
    EXPECT_EQ(seen["workstation"]["paired"], true) << seen.dump() << computer.last_log();
    EXPECT_EQ(seen["notifications"]["registered"], false) << seen.dump() << computer.last_log();
    EXPECT_EQ(seen["cache"], kept_cache) << seen.dump() << computer.last_log();
}

}  // namespace
}  // namespace zelmar::testing
