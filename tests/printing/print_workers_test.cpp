// The printing workers inside the workstation: their events in its status,
// and a paired workstation that prints the service's jobs on a USB printer
// (a fake device tree) and through a private cupsd.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/time_format.h"
#include "fakes/fake_usb_printer_tree.h"
#include "fakes/scoped_env.h"
#include "platform/print_queues.h"
#include "platform/usb_printer_devices.h"
#include "support/cups_server.h"
#include "workstation/printing/worker.h"
#include "workstation/station.h"

namespace zelmar::workstation::printing {
namespace {

using namespace std::chrono_literals;
using testing::Station;
namespace service = testing::service;

TEST(ApplyPrintEvent, PrintersAndOutcomeLinesReachTheStatusOnlyOnAChange)
{
    Station s;
    auto sink = forward_print_event(s.station, i18n::Lang::En);
    const std::string time = format_local_hhmm(s.clock.wall_now());

    sink({PrintEvent::Printers{{"Acme P-200", "USB 04b8:0202"}}});
    sink({PrintEvent::Printers{{"Acme P-200", "USB 04b8:0202"}}});  // the same: nothing to tell
    EXPECT_EQ(s.station->status().printers, (std::vector<std::string>{"Acme P-200", "USB 04b8:0202"}));
    EXPECT_EQ(s.recorded.take(),
              (std::vector<std::string>{
                  R"(tray {"paired":false,"autoPair":true,"workstationId":null,"name":null,"readers":0,)"
                  R"("printers":["Acme P-200","USB 04b8:0202"]} - -)",
                  R"(page {"paired":false,"autoPair":true,"workstationId":null,"name":null,"readers":0,)"
                  R"("printers":["Acme P-200","USB 04b8:0202"]})"}));

    sink({PrintEvent::Printed{PrintTarget::Usb}});
    EXPECT_EQ(s.station->status().last_line, time + ": printed");
    sink({PrintEvent::Printed{PrintTarget::Queue}});  // the same minute, the same line
    EXPECT_EQ(s.recorded.take().size(), 2u);
    s.clock.advance(60s);
    sink({PrintEvent::Printed{PrintTarget::Queue}});
    EXPECT_EQ(s.station->status().last_line, format_local_hhmm(s.clock.wall_now()) + ": printed");

    // The language is the one the sink was made with.
    forward_print_event(s.station, i18n::Lang::Fr)({PrintEvent::Failed{"printer not connected"}});
    EXPECT_EQ(s.station->status().last_line,
              format_local_hhmm(s.clock.wall_now()) + " : impression échouée (printer not connected)");
}

TEST(ApplyPrintEvent, TheSinkDoesNotKeepTheWorkstation)
{
    PrintEventSink sink;
    std::weak_ptr<Workstation> weak;
    {
        Station s;
        sink = forward_print_event(s.station, i18n::Lang::En);
        weak = s.station;
    }
    EXPECT_TRUE(weak.expired());
    sink({PrintEvent::Printed{PrintTarget::Usb}});  // dropped
}

// A paired workstation, started, with one USB printer and the queue "Office"
// of a private cupsd.
class PrintingStation : public ::testing::Test {
protected:
    testing::FakeUsbPrinterTree tree;
    testing::PrinterSink office;
    testing::CupsServer cups;
    testing::ScopedEnv env;
    std::unique_ptr<Station> s;

    void SetUp() override
    {
        cups.add_raw_queue("Office", office.device_uri());
        env.set("CUPS_SERVER", cups.server());
        tree.add({.number = 0, .serial = "S1", .ieee1284_id = "MFG:Acme;MDL:P-200;"});
        s = std::make_unique<Station>(testing::StationOptions{
            .stored_token = std::string(service::token),
            .auto_advance = false,
            .usb_printers = platform::make_usb_printer_devices(tree.sys(), tree.dev()),
            .print_queues = platform::make_print_queues(),
        });
        ASSERT_TRUE(Workstation::start(s->station, s->app()));
    }
    void TearDown() override
    {
        if (s)
            s->station->stop();
    }
};

TEST_F(PrintingStation, JobsComeOutWhereTheyShouldOnceAndTheServiceHearsHowItWent)
{
    // The printer is reported at once, with its key.
    ASSERT_TRUE(s->service.wait_for(service::printers, 1));
    auto reported = nlohmann::json::parse(s->service.requests(service::printers)[0].body);
    EXPECT_EQ(reported["devices"][0]["key"], "usb:1a2b:3c4d:S1");
    EXPECT_EQ(reported["devices"][0]["label"], "Acme P-200");

    std::string binary;
    for (int i = 0; i < 20'000; ++i)
        binary.push_back(static_cast<char>(i % 251));
    const std::string to_queue = "\x1b%-12345X@PJL JOB\r\n" + binary;

    using testing::print_job_answer;
    const testing::Answer scripted[] = {
        print_job_answer("j-usb", binary, "usb:1a2b:3c4d:S1", "Office"),
        print_job_answer("j-queue", to_queue, std::nullopt, " Office "),
        print_job_answer("j-fallback", "fallback", "usb:ffff:0001", "Office"),
        print_job_answer("j-usb", binary, "usb:1a2b:3c4d:S1", "Office"),  // handed out again
        print_job_answer("j-nowhere", "x", "usb:ffff:0001", "Nowhere"),
    };
    for (std::size_t polled = 1; const auto& job : scripted) {
        // The service holds each poll a while, as a long poll is, before its
        // job comes.
        ASSERT_TRUE(s->service.wait_for(service::next_print_job, polled++));
        s->clock.advance(3s);
        s->service.script(service::next_print_job, {job});
    }
    ASSERT_TRUE(s->service.wait_for(service::print_result, 5, 60s));

    EXPECT_TRUE(tree.printed(0) == binary);  // once, byte for byte
    auto jobs = office.wait_for_jobs(2);
    ASSERT_TRUE(jobs) << cups.log();
    ASSERT_EQ(jobs->size(), 2u);
    EXPECT_TRUE((*jobs)[0] == to_queue);
    EXPECT_EQ((*jobs)[1], "fallback");

    std::vector<std::pair<std::string, std::string>> answers;
    for (const auto& request : s->service.requests(service::print_result))
        answers.emplace_back(request.path, request.body);
    const std::string prefix = "/api/v1/workstations/me/print-jobs/";
    EXPECT_EQ(answers, (std::vector<std::pair<std::string, std::string>>{
                           {prefix + "j-usb/result", R"({"status":"printed"})"},
                           {prefix + "j-queue/result", R"({"status":"printed"})"},
                           {prefix + "j-fallback/result", R"({"status":"printed"})"},
                           {prefix + "j-usb/result", R"({"status":"printed"})"},
                           {prefix + "j-nowhere/result",
                            R"({"error":"printer not connected; queue: queue Nowhere: error No such file or )"
                            R"(directory","status":"failed"})"},
                       }));
    for (const auto& request : s->service.requests(service::print_result))
        EXPECT_EQ(request.header("X-Workstation-Token"), std::string(service::token));
    EXPECT_EQ(s->station->status().last_line,
              format_local_hhmm(s->clock.wall_now()) +
                  ": printing failed (printer not connected; queue: queue Nowhere: error No such file or directory)");
    EXPECT_EQ(s->station->status().printers, std::vector<std::string>{"Acme P-200"});

    // Still polling, with no pause between polls.
    ASSERT_TRUE(s->service.wait_for(service::next_print_job, 6));
    EXPECT_EQ(s->clock.sleeps_of(5s) + s->clock.sleeps_of(600s), 0u);
}

TEST_F(PrintingStation, ThePrinterListFollowsThePlugs)
{
    ASSERT_TRUE(s->service.wait_for(service::printers, 1));
    ASSERT_TRUE(s->clock.wait_for_sleeps_of(3s, 1));
    tree.add({.number = 1, .port = "1-2", .vendor = "04b8", .product = "0202"});
    s->clock.advance(3s);
    ASSERT_TRUE(s->service.wait_for(service::printers, 2));
    EXPECT_EQ(s->station->status().printers, (std::vector<std::string>{"Acme P-200", "USB 04b8:0202"}));
    auto reported = nlohmann::json::parse(s->service.requests(service::printers)[1].body);
    EXPECT_EQ(reported["devices"].size(), 2u);
}

}  // namespace
}  // namespace zelmar::workstation::printing
