// The printing threads against the fake service over HTTP: the requests they
// send and the answers they read, through the program's service client.

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_credential_store.h"
#include "fakes/fake_print_queues.h"
#include "fakes/fake_usb_printer_tree.h"
#include "fakes/manual_clock.h"
#include "platform/usb_printer_devices.h"
#include "support/fake_service.h"
#include "workstation/printing/worker.h"
#include "workstation/session.h"

namespace zelmar::workstation::printing {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
namespace service = testing::service;

class PrintingService : public ::testing::Test {
protected:
    // A session that holds the service's token, as after a pairing.
    std::shared_ptr<WorkstationSession> paired_session()
    {
        auto session = std::make_shared<WorkstationSession>(ApiClient::create(fake.base()).value(), fake.base(),
                                                            std::make_shared<testing::FakeCredentialStore>());
        session->take_stored_token(std::string(service::token));
        return session;
    }

    FakeService fake;
    WorkstationPrintingSession session{paired_session()};
    testing::FakeUsbPrinterTree tree;
    std::unique_ptr<platform::UsbPrinterDevices> devices = platform::make_usb_printer_devices(tree.sys(), tree.dev());
    testing::FakePrintQueues queues;
    testing::ManualClock clock;
    std::mutex events_mutex;
    std::vector<PrintEvent> events;
    PrintEventSink sink = [this](const PrintEvent& event) {
        std::lock_guard lock(events_mutex);
        events.push_back(event);
    };
};

TEST_F(PrintingService, TheDiscoveryPutsThePrintersWithTheToken)
{
    tree.add({.number = 0, .serial = "S1", .ieee1284_id = "MFG:Acme;MDL:P-200;"});
    PrinterDiscovery discovery(session, *devices, clock, sink);
    discovery.turn();

    auto sent = fake.requests(service::printers);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("X-Workstation-Token"), std::string(service::token));
    EXPECT_EQ(sent[0].body,
              R"({"devices":[{"device_id":"MFG:Acme;MDL:P-200;","key":"usb:1a2b:3c4d:S1","label":"Acme P-200",)"
              R"("manufacturer":"Acme","product":"P-200","product_id":15437,"serial":"S1","vendor_id":6699}]})");

    // An answer the service refuses is sent again on the next turn.
    fake.script(service::printers, {500});
    clock.advance(600s);
    discovery.turn();
    discovery.turn();
    EXPECT_EQ(fake.requests(service::printers).size(), 3u);
}

// A serial that is not valid UTF-8 reaches the service with U+FFFD in its
// place; a job that names a printer by the key the service was told prints
// on that printer.
TEST_F(PrintingService, AJobFindsThePrinterByTheKeyTheReportGave)
{
    struct Case {
        std::string serial, key;
    };
    const Case cases[] = {
        {"S\xff" "1", "usb:1a2b:3c4d:S\uFFFD1"},
        {"AB\xc3", "usb:1a2b:3c4d:AB\uFFFD"},  // a sequence cut short
        {"\xed\xa0\x80Z", "usb:1a2b:3c4d:\uFFFD\uFFFD\uFFFDZ"},  // a surrogate, which UTF-8 does not carry
        {"Zoë-1", "usb:1a2b:3c4d:Zoë-1"},
    };
    for (int number = 0; number < static_cast<int>(std::size(cases)); ++number)
        tree.add({.number = number, .port = fmt::format("1-{}", number + 1), .serial = cases[number].serial});
    PrinterDiscovery discovery(session, *devices, clock, sink);
    discovery.turn();
    auto reports = fake.requests(service::printers);
    ASSERT_EQ(reports.size(), 1u);
    const auto told = nlohmann::json::parse(reports[0].body)["devices"];
    ASSERT_EQ(told.size(), std::size(cases));

    PrintJobLoop loop(session, {*devices, queues}, clock, sink);
    for (int number = 0; number < static_cast<int>(std::size(cases)); ++number) {
        const Case& c = cases[number];
        SCOPED_TRACE(c.key);
        const std::string key = told[number]["key"];
        EXPECT_EQ(key, c.key);
        const std::string document = fmt::format("document {}", number);
        fake.script(service::next_print_job,
                    {testing::print_job_answer(fmt::format("j{}", number), document, key, std::nullopt)});
        ASSERT_TRUE(loop.turn({}));
        clock.advance(long_poll_spacing);  // the next poll is not held back
        EXPECT_EQ(tree.printed(number), document);
        EXPECT_EQ(fake.requests(service::print_result).back().body, R"({"status":"printed"})");
    }
}

TEST_F(PrintingService, AJobIsPolledPrintedAndAnswered)
{
    tree.add({.number = 0, .serial = "S1"});
    PrintJobLoop loop(session, {*devices, queues}, clock, sink);
    std::jthread thread([&](std::stop_token stop) { loop.run(stop); });

    ASSERT_TRUE(fake.wait_for(service::next_print_job, 1));
    auto poll = fake.requests(service::next_print_job)[0];
    EXPECT_EQ(poll.query, "wait=25");
    EXPECT_EQ(poll.header("X-Workstation-Token"), std::string(service::token));

    // Each poll is held a while by the service, as a long poll is, before its
    // job comes.
    clock.advance(3s);
    fake.script(service::next_print_job, {testing::print_job_answer("job/7", "%PDF raw", "usb:1a2b:3c4d:S1", {})});
    ASSERT_TRUE(fake.wait_for(service::print_result, 1));
    ASSERT_TRUE(fake.wait_for(service::next_print_job, 2));
    clock.advance(3s);
    fake.script(service::next_print_job,
                {testing::print_job_answer("job-8", std::string(400, 'x'), "usb:ffff:0001", std::nullopt)});
    ASSERT_TRUE(fake.wait_for(service::print_result, 2));
    // Polling again at once, held by the service until it has news.
    ASSERT_TRUE(fake.wait_for(service::next_print_job, 3));
    thread.request_stop();
    thread.join();

    EXPECT_EQ(tree.printed(0), "%PDF raw");
    auto answers = fake.requests(service::print_result);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].path, "/api/v1/workstations/me/print-jobs/job%2F7/result");
    EXPECT_EQ(answers[0].body, R"({"status":"printed"})");
    EXPECT_EQ(answers[1].path, "/api/v1/workstations/me/print-jobs/job-8/result");
    EXPECT_EQ(answers[1].body, R"({"error":"printer not connected","status":"failed"})");
    EXPECT_TRUE(clock.sleeps().empty());
}

}  // namespace
}  // namespace zelmar::workstation::printing
