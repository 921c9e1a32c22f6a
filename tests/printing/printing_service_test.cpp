// The printing threads against the fake service over HTTP: the requests they
// send and the answers they read, through the program's service client.

#include <thread>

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
    FakeService fake;
    WorkstationPrintingSession session{std::make_shared<WorkstationSession>(
        ApiClient::create(fake.base()).value(), fake.base(), std::make_shared<testing::FakeCredentialStore>(),
        std::string(service::token))};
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

TEST_F(PrintingService, AJobIsPolledPrintedAndAnswered)
{
    tree.add({.number = 0, .serial = "S1"});
    PrintJobLoop loop(session, {*devices, queues}, clock, sink);
    std::jthread thread([&](std::stop_token stop) { loop.run(stop); });

    ASSERT_TRUE(fake.wait_for(service::next_print_job, 1));
    auto poll = fake.requests(service::next_print_job)[0];
    EXPECT_EQ(poll.query, "wait=25");
    EXPECT_EQ(poll.header("X-Workstation-Token"), std::string(service::token));

    fake.script(service::next_print_job, {testing::print_job_answer("job/7", "%PDF raw", "usb:1a2b:3c4d:S1", {})});
    ASSERT_TRUE(fake.wait_for(service::print_result, 1));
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
