// The real program at the desk: paired with the fake service, it watches
// vpcd's readers through the machine's pcscd; our emulator inserts a card,
// the service receives the chip read, and the pages hear of each change.

#include <map>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_real/site_reports.h"
#include "base/base64.h"
#include "fakes/temp_folder.h"
#include "support/fake_service.h"
#include "support/pcscd.h"
#include "support/program.h"
#include "support/synthetic_eid.h"
#include "support/vpcd_card.h"
#include "support/vpcd_readers.h"

namespace zelmar::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Pairs, reports the answer to /report, and posts the detail of every
// workstation event to /event.
constexpr std::string_view desk_page = R"HTML(<!doctype html><meta charset="utf-8"><title>Agenda</title>
<script>
  window.addEventListener("zelmar-desktop:workstation", function (e) {
    fetch("/event", { method: "POST", body: JSON.stringify(e.detail) });
  });
  window.zelmarDesktop.pairWorkstation("ab-cd1234").then(
    function (value) { fetch("/report", { method: "POST", body: JSON.stringify({ value: value }) }); },
    function (error) { fetch("/report", { method: "POST", body: JSON.stringify({ error: String(error) }) }); });
</script>)HTML";

// Waits until one of the page's events shows this many readers.
bool wait_for_readers(const HttpServer& site, Program& program, int readers)
{
    for (std::size_t seen = 0;; ++seen) {
        if (!wait_for(site, "/event", program, seen + 1))
            return false;
        const json detail = json::parse(site.requests("/event").at(seen).body, nullptr, false);
        if (detail.is_object() && detail.value("readers", -1) == readers)
            return true;
    }
}

TEST(RealCardReads, ACardReadReachesTheServiceAndThePages)
{
    ASSERT_TRUE(wait_for_pcscd()) << pcscd_missing();
    ASSERT_TRUE(wait_vpcd_readers_empty());
    ProgramHome home;
    FakeService service;
    auto& site = service.server();
    site.route("GET", "/", HttpResponse::html(std::string(desk_page)));
    site.route("POST", "/report", HttpResponse::text("ok"));
    site.route("POST", "/event", HttpResponse::text("ok"));
    LogTail log(home.log_file());
    Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {},
                    {{"ZELMAR_SITE_URL", site.url("/")}, {"ZELMAR_API_URL", std::nullopt},
                     {"PCSCLITE_CSOCK_NAME", pcscd_socket}});
    const json paired = report(site, program);
    ASSERT_TRUE(paired.is_object()) << program.error_output() << log.text();
    ASSERT_EQ(paired["value"]["paired"], true) << paired.dump();
    ASSERT_TRUE(log.wait_for("INFO  reader connected: Virtual PCD 00 00\n", program)) << log.text();
    if (paired["value"]["readers"] != 2) {
        ASSERT_TRUE(wait_for_readers(site, program, 2)) << log.text();
    }

    // Insert: the six files reach the service, and the pages hear twice (the
    // sending notice, then the outcome line).
    const SyntheticEid card = SyntheticEid::standard();
    VpcdCard emulator(vpcd_port_0);
    const std::size_t events = site.requests("/event").size();
    ASSERT_TRUE(emulator.insert(card));
    ASSERT_TRUE(service.wait_for(service::chip_read, 1, 60s)) << log.text();
    const json body = json::parse(service.requests(service::chip_read).at(0).body);
    EXPECT_EQ(body["identity_file"], base64::encode(card.files.at(SyntheticEid::identity_file)));
    EXPECT_EQ(body["identity_signature"], base64::encode(card.files.at(SyntheticEid::identity_signature)));
    EXPECT_EQ(body["rrn_certificate"], base64::encode(card.files.at(SyntheticEid::rrn_certificate)));
    EXPECT_EQ(body["address_file"], base64::encode(card.files.at(SyntheticEid::address_file)));
    EXPECT_EQ(body["address_signature"], base64::encode(card.files.at(SyntheticEid::address_signature)));
    EXPECT_EQ(body["photo"], base64::encode(card.files.at(SyntheticEid::photo)));
    EXPECT_EQ(service.requests(service::chip_read).at(0).header("x-workstation-token"), std::string(service::token));
    ASSERT_TRUE(log.wait_for("INFO  read posted: recorded\n", program)) << log.text();
    EXPECT_TRUE(wait_for(site, "/event", program, events + 2)) << log.text();

    // Out and in again: a second read.
    emulator.remove();
    ASSERT_TRUE(log.wait_for("INFO  card removed from Virtual PCD 00 00\n", program)) << log.text();
    ASSERT_TRUE(emulator.insert(card));
    ASSERT_TRUE(service.wait_for(service::chip_read, 2, 60s)) << log.text();
    emulator.remove();
    ASSERT_TRUE(wait_vpcd_readers_empty());

    // pcscd stops and starts again: the watcher reconnects and sees the
    // readers again.
    ASSERT_TRUE(stop_pcscd());
    ASSERT_TRUE(log.wait_for("INFO  PC/SC service stopped; reconnecting\n", program)) << log.text();
    ASSERT_TRUE(start_pcscd());
    const auto reconnected = [&] {
        const std::string text = log.text();
        const std::string line = "INFO  reader connected: Virtual PCD 00 00\n";
        return text.find(line, text.find("PC/SC service stopped; reconnecting")) != std::string::npos;
    };
    for (auto deadline = std::chrono::steady_clock::now() + 60s; !reconnected() && program.running() &&
                                                                 std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(reconnected()) << log.text();
    ASSERT_TRUE(emulator.insert(card));
    ASSERT_TRUE(service.wait_for(service::chip_read, 3, 60s)) << log.text();
    emulator.remove();

    // Nothing of the card is in the log: no name, no national number, no file.
    const std::string written = read_file(home.log_file()) + program.error_output();
    for (const std::string& secret :
         {SyntheticEid::surname(), SyntheticEid::given_names(), std::string("85073012345"), std::string("Korenmarkt"),
          base64::encode(card.files.at(SyntheticEid::identity_file)).substr(0, 24)})
        EXPECT_EQ(written.find(secret), std::string::npos) << secret;
    EXPECT_NE(written.find("chip read: "), std::string::npos);
}

}  // namespace
}  // namespace zelmar::testing
