/*
 * Drives the two printing workers through a scripted service session, a fake device tree and a
 * manual clock. PrinterDiscovery turns by scanning printers, announcing the list as a PrintEvent,
 * and reporting it to the service when a token is present. PrintJobLoop turns by long-polling the
 * service for a job, printing it through PrintOutputs, answering with the outcome and pausing
 * before the next poll. Tests call turn directly and check events, reports, answers, log lines and
 * the pauses the clock recorded; run repeats turns until its stop token fires. A ManualClock built
 * with true lets each pause pass at once while recording it.
 */
#include "workstation/printing/worker.h"

#include <functional>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json_writer.h"
#include "fakes/fake_print_queues.h"
#include "fakes/fake_usb_printer_tree.h"
#include "fakes/manual_clock.h"
#include "fakes/recording_logger.h"
#include "platform/usb_printer_devices.h"

namespace zelmar::workstation::printing {
namespace {

using namespace std::chrono_literals;
using testing::FakePrintQueues;
using testing::FakeUsbPrinterTree;
using testing::ManualClock;

// A service session whose answers the test scripts; it records every call.
class ScriptedSession final : public PrintingSession {
public:
    // Reset it to act as an unpaired workstation; change it to act as a new pairing.
    std::optional<std::string> stored_token = "token-1";
    std::function<void()> while_polled;  // what passes while the service holds a poll
    std::deque<ApiResult<void>> report_answers;  // none left: success
    std::deque<ApiResult<std::optional<PrintJob>>> polls;  // none left: no job
    std::deque<ApiResult<void>> result_answers;  // none left: success

    std::vector<std::string> reports;  // the devices' JSON, one per report
    struct Answer {
        std::string token, id;
        std::optional<std::string> error;
        bool operator==(const Answer&) const = default;
    };
    std::vector<Answer> answers;  // every try

    std::optional<std::string> token() override { return stored_token; }
    ApiResult<void> report_printers(const std::string&, const nlohmann::json& devices) override
    {
        reports.push_back(json::write(devices));
        return next(report_answers);
    }
    ApiResult<std::optional<PrintJob>> next_print_job(const std::string&, std::chrono::seconds wait,
                                                               std::stop_token) override
    {
        // Every poll must ask the service to hold it for 25 seconds.
        EXPECT_EQ(wait, 25s);
        // Runs before an answer is taken, so a test can advance the clock by the time the service
        // held the poll.
        if (while_polled)
            while_polled();
        if (polls.empty())
            return std::optional<PrintJob>();
        auto answer = std::move(polls.front());
        polls.pop_front();
        return answer;
    }
    ApiResult<void> report_print_result(const std::string& token, const std::string& id,
                                            const std::optional<std::string>& error) override
    {
        answers.push_back({token, id, error});
        return next(result_answers);
    }

private:
    // Takes the next scripted answer, or success once the queue runs out.
    static ApiResult<void> next(std::deque<ApiResult<void>>& answers)
    {
        if (answers.empty())
            return {};
        auto answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

// A failure that carries only an HTTP status; its text is HTTP and the status, as the logged lines
// show.
std::unexpected<ApiError> http_error(std::uint16_t status)
{
    return std::unexpected(ApiError{fmt::format("HTTP {}", status), std::nullopt, status});
}

// A transport failure, which the logs show as no answer: followed by the cause.
std::unexpected<ApiError> no_answer()
{
    return std::unexpected(ApiError::from_transport("Connection refused"));
}

// Keeps, in order, only the messages logged under the printing target prefix, so log lines from
// other modules do not affect the checks.
std::vector<std::string> messages(std::vector<testing::LoggedRecord> records)
{
    std::vector<std::string> out;
    for (auto& record : records) {
        if (record.target.starts_with("zelmar_desktop::workstation::printing"))
            out.push_back(std::move(record.message));
    }
    return out;
}

class Discovery : public ::testing::Test {
protected:
    FakeUsbPrinterTree tree;
    std::unique_ptr<platform::UsbPrinterDevices> devices = platform::make_usb_printer_devices(tree.sys(), tree.dev());
    ScriptedSession session;
    ManualClock clock;
    std::vector<PrintEvent> events;
    testing::RecordingLogger& logger = testing::recording_logger();
    // Appends every event that discovery announces to events, for the test to compare.
    PrinterDiscovery discovery{session, *devices, clock, [this](const PrintEvent& event) { events.push_back(event); }};

    // The logger is shared across tests, so records left by earlier tests are dropped first.
    void SetUp() override { logger.take(); }
};

TEST_F(Discovery, FirstTurnAnnouncesEvenNoPrintersAndReportsOnceATokenIsThere)
{
    // With no token the first turn still scans, announces an empty list and logs the count, but
    // sends no report.
    session.stored_token.reset();
    discovery.turn();
    EXPECT_EQ(events, (std::vector<PrintEvent>{{PrintEvent::Printers{}}}));
    EXPECT_EQ(messages(logger.take()), (std::vector<std::string>{"USB printers: 0"}));
    EXPECT_TRUE(session.reports.empty());

    session.stored_token = "token-1";  // paired
    // Once a token appears the unchanged list is reported, but it is not announced again.
    discovery.turn();
    EXPECT_EQ(session.reports, (std::vector<std::string>{"[]"}));
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(Discovery, OnlyAChangeOfPrintersRescansAnnouncesAndReports)
{
    tree.add({.number = 0, .serial = "S1", .ieee1284_id = "MFG:Acme;MDL:P-200;", .device = 2});
    discovery.turn();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (PrintEvent{PrintEvent::Printers{{"Acme P-200"}}}));
    ASSERT_EQ(session.reports.size(), 1u);
    EXPECT_NE(session.reports[0].find(R"("device_id":"MFG:Acme;MDL:P-200;","key":"usb:1a2b:3c4d:S1")"),
              std::string::npos);

    // Three seconds stays well inside the 600 s refresh, so an unchanged list brings no event and
    // no report.
    clock.advance(3s);
    discovery.turn();  // nothing changed
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(session.reports.size(), 1u);

    // Another printer of the same model on the same port and node: the key is
    // the same, yet the list is read again, announced and reported.
    tree.add({.number = 0, .serial = "S1", .ieee1284_id = "MFG:Acme;MDL:P-200;", .device = 3});
    discovery.turn();
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(session.reports.size(), 2u);

    tree.remove(0);
    discovery.turn();
    EXPECT_EQ(events.back(), (PrintEvent{PrintEvent::Printers{}}));
    EXPECT_EQ(session.reports.back(), "[]");
    // The count is logged each time the list is read again, including the swap that kept it at 1.
    EXPECT_EQ(messages(logger.take()),
              (std::vector<std::string>{"USB printers: 1", "USB printers: 1", "USB printers: 0"}));
}

TEST_F(Discovery, AFailedReportIsRepeatedThenRefreshedEvery600sOrOnANewToken)
{
    // Two scripted failures and then success: a failed report is repeated on each following turn,
    // so three turns make three reports.
    session.report_answers = {http_error(500), no_answer()};
    discovery.turn();
    discovery.turn();
    discovery.turn();
    EXPECT_EQ(session.reports.size(), 3u);
    EXPECT_EQ(messages(logger.take()),
              (std::vector<std::string>{"USB printers: 0", "reporting printers failed: HTTP 500",
                                        "reporting printers failed: no answer: Connection refused"}));

    // After the last success the report is refreshed once 600 s have passed: 599 s brings nothing,
    // and the 600th second brings the fourth report.
    clock.advance(599s);
    discovery.turn();
    EXPECT_EQ(session.reports.size(), 3u);
    clock.advance(1s);
    discovery.turn();
    EXPECT_EQ(session.reports.size(), 4u);

    session.stored_token = "token-2";  // paired again
    // A token other than the one last reported brings a report at once; the next turn with the
    // same token does not.
    discovery.turn();
    EXPECT_EQ(session.reports.size(), 5u);
    discovery.turn();
    EXPECT_EQ(session.reports.size(), 5u);
}

TEST_F(Discovery, RunTurnsEvery3sUntilStopped)
{
    std::stop_source stop;
    // run turns and then sleeps 3 s. wait_for_sleeps blocks until the worker is asleep, so the
    // advance lands on that sleep.
    std::thread thread([&] { discovery.run(stop.get_token()); });
    ASSERT_TRUE(clock.wait_for_sleeps(1));
    clock.advance(3s);
    ASSERT_TRUE(clock.wait_for_sleeps(2));
    // The stop lands in the second sleep. The second turn found nothing new, so only the first
    // turn reported.
    stop.request_stop();
    thread.join();
    EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{3s, 3s}));
    EXPECT_EQ(session.reports.size(), 1u);
}

class PrintJobs : public ::testing::Test {
protected:
    FakeUsbPrinterTree tree;
    std::unique_ptr<platform::UsbPrinterDevices> devices = platform::make_usb_printer_devices(tree.sys(), tree.dev());
    FakePrintQueues queues;
    ScriptedSession session;
    ManualClock clock{true};  // the pauses pass at once; the test reads them
    std::vector<PrintEvent> events;
    testing::RecordingLogger& logger = testing::recording_logger();
    PrintJobLoop loop{session, {*devices, queues}, clock,
                      [this](const PrintEvent& event) { events.push_back(event); }};

    void SetUp() override
    {
        // Node 0 with serial S1 gives the connected key usb:1a2b:3c4d:S1 that the jobs use.
        tree.add({.number = 0, .serial = "S1"});
        logger.take();
    }

    void deliver(std::string id, std::string_view document, std::optional<std::string> key,
                 std::optional<std::string> queue)
    {
        // The payload is sent base64-encoded, and the loop decodes it before printing.
        session.polls.push_back(std::optional<PrintJob>(
            PrintJob{std::move(id), base64::encode(document), std::move(key), std::move(queue)}));
    }
};

TEST_F(PrintJobs, EachJobComesOutWhereItSaysAndIsAnswered)
{
    // j2's key is unknown, so USB fails and the trimmed queue takes the job. j3 has no queue to
    // fall back to, j4's blank queue counts as none, and j5's payload is not valid base64, so the
    // decoder's message goes back prefixed with payload:.
    deliver("j1", "to usb", "usb:1a2b:3c4d:S1", std::nullopt);
    deliver("j2", "to queue", "usb:ffff:0001", "  Office  ");
    deliver("j3", "lost", "usb:ffff:0001", std::nullopt);
    deliver("j4", "nowhere", std::nullopt, " ");
    session.polls.push_back(std::optional<PrintJob>(PrintJob{"j5", "ab!d", std::nullopt, "Office"}));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(loop.turn({}));

    EXPECT_EQ(tree.printed(0), "to usb");
    ASSERT_EQ(queues.jobs().size(), 1u);
    EXPECT_EQ(queues.jobs()[0].bytes, "to queue");
    using Answer = ScriptedSession::Answer;
    EXPECT_EQ(session.answers, (std::vector<Answer>{
                                   {"token-1", "j1", std::nullopt},
                                   {"token-1", "j2", std::nullopt},
                                   {"token-1", "j3", "printer not connected"},
                                   {"token-1", "j4", "no printer and no queue to print to"},
                                   {"token-1", "j5", "payload: Invalid symbol 33, offset 2."},
                               }));
    EXPECT_EQ(events, (std::vector<PrintEvent>{
                          {PrintEvent::Printed{PrintTarget::Usb}},
                          {PrintEvent::Printed{PrintTarget::Queue}},
                          {PrintEvent::Failed{"printer not connected"}},
                          {PrintEvent::Failed{"no printer and no queue to print to"}},
                          {PrintEvent::Failed{"payload: Invalid symbol 33, offset 2."}},
                      }));
    // The fallback is logged before the queue print; a failure with no queue to try logs no
    // fallback line.
    EXPECT_EQ(messages(logger.take()),
              (std::vector<std::string>{
                  "print job printed (Usb)",
                  "direct USB print failed (printer not connected); trying the queue",
                  "print job printed (Queue)",
                  "print job failed: printer not connected",
                  "print job failed: no printer and no queue to print to",
                  "print job failed: payload: Invalid symbol 33, offset 2.",
              }));
    // Each answered at once: each poll began a second after the one before.
    EXPECT_EQ(clock.sleeps(), std::vector<Clock::Duration>(4, 1s));
}

TEST_F(PrintJobs, AJobHandedOutAgainGetsItsFirstAnswerAndDoesNotPrintAgain)
{
    // Each id arrives twice. The repeat is answered with the first outcome and printed nowhere,
    // even when the repeat of a failed job names a queue.
    deliver("j1", "once", "usb:1a2b:3c4d:S1", std::nullopt);
    deliver("j1", "once", "usb:1a2b:3c4d:S1", std::nullopt);
    deliver("bad", "x", "usb:ffff:0001", std::nullopt);
    deliver("bad", "x", "usb:ffff:0001", "Office");  // not printed on the queue the second time either
    for (int i = 0; i < 4; ++i)
        loop.turn({});

    EXPECT_EQ(tree.printed(0), "once");
    EXPECT_TRUE(queues.jobs().empty());
    using Answer = ScriptedSession::Answer;
    EXPECT_EQ(session.answers, (std::vector<Answer>{
                                   {"token-1", "j1", std::nullopt},
                                   {"token-1", "j1", std::nullopt},
                                   {"token-1", "bad", "printer not connected"},
                                   {"token-1", "bad", "printer not connected"},
                               }));
    // Repeats raise no event; only each id's first delivery does.
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(messages(logger.take()),
              (std::vector<std::string>{"print job printed (Usb)",
                                        "print job seen before: answered, not printed again",
                                        "print job failed: printer not connected",
                                        "print job seen before: answered, not printed again"}));
}

TEST_F(PrintJobs, The64LastIdsAreRemembered)
{
    // Failed jobs count too: the 63 others have no target and fail, yet their ids are still
    // remembered.
    deliver("first", "1", "usb:1a2b:3c4d:S1", std::nullopt);
    loop.turn({});
    EXPECT_EQ(tree.take_printed(0), "1");

    // first and these 63 fill the 64 remembered ids, so the repeat of first is still known and
    // prints nothing.
    for (int i = 0; i < 63; ++i)
        deliver(fmt::format("other-{}", i), "", std::nullopt, std::nullopt);
    deliver("first", "1", "usb:1a2b:3c4d:S1", std::nullopt);  // still remembered
    for (int i = 0; i < 64; ++i)
        loop.turn({});
    EXPECT_EQ(tree.take_printed(0), "");

    deliver("one-more", "", std::nullopt, std::nullopt);  // the 65th pushes "first" out
    deliver("first", "2", "usb:1a2b:3c4d:S1", std::nullopt);
    loop.turn({});
    loop.turn({});
    EXPECT_EQ(tree.take_printed(0), "2");
}

// A service that answers every poll at once, with a job or without, is
// polled once a second; a long poll that it held is followed at once.
TEST_F(PrintJobs, PollsStartASecondApartAtMost)
{
    struct Case {
        Clock::Duration held;
        std::vector<Clock::Duration> waits;
    };
    // Polls start at least a second apart: a poll held 400 ms waits the remaining 600 ms, and a
    // poll held 1 s or more is followed with no wait. Four turns make four polls and three gaps,
    // and the fourth poll finds the script empty and gets no job.
    const Case cases[] = {
        {0s, {1s, 1s, 1s}},
        {400ms, {600ms, 600ms, 600ms}},
        {1s, {}},
        {25s, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.held).count());
        ScriptedSession scripted;
        ManualClock waits(true);
        scripted.while_polled = [&] { waits.advance(c.held); };
        PrintJobLoop fresh{scripted, {*devices, queues}, waits, [](const PrintEvent&) {}};
        scripted.polls.push_back(std::optional<PrintJob>());
        scripted.polls.push_back(std::optional<PrintJob>(PrintJob{"j", "", std::nullopt, std::nullopt}));
        scripted.polls.push_back(std::optional<PrintJob>(PrintJob{"j", "", std::nullopt, std::nullopt}));
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(fresh.turn({}));
        EXPECT_EQ(waits.sleeps(), c.waits);
        // Both deliveries of j are answered, the second as a repeat.
        EXPECT_EQ(scripted.answers.size(), 2u);
    }
}

TEST_F(PrintJobs, PausesAfterFailedPollsAndWithoutAToken)
{
    // A 403 pauses 600 s, and a 500 or no answer pauses 5 s. Without a token the loop does not
    // poll or log, and it pauses 5 s.
    session.polls.push_back(http_error(403));
    session.polls.push_back(http_error(500));
    session.polls.push_back(no_answer());
    for (int i = 0; i < 3; ++i)
        loop.turn({});
    session.stored_token.reset();
    loop.turn({});
    EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{600s, 5s, 5s, 5s}));
    EXPECT_EQ(messages(logger.take()),
              (std::vector<std::string>{"print job poll failed: HTTP 403", "print job poll failed: HTTP 500",
                                        "print job poll failed: no answer: Connection refused"}));
    EXPECT_TRUE(session.answers.empty());
}

TEST_F(PrintJobs, TheAnswerIsTriedFiveTimesWhileTheFailureIsWorthIt)
{
    struct Case {
        std::string_view name;
        std::vector<ApiResult<void>> answers;
        std::size_t tries;
        std::vector<Clock::Duration> waits;
    };
    // No answer, 408, 429, 500, 502 and 503 lead to more tries after 2, 4, 8 and 16 s, five tries
    // at most. 401 and 404 end the tries at once. In the five-failures case the last failure, a
    // 500, is logged as final.
    const Case cases[] = {
        {"four 503 then success", {http_error(503), http_error(503), http_error(503), http_error(503)}, 5,
         {2s, 4s, 8s, 16s}},
        {"five failures", {no_answer(), http_error(429), http_error(408), http_error(502), http_error(500)}, 5,
         {2s, 4s, 8s, 16s}},
        {"404 is final", {http_error(404)}, 1, {}},
        {"503 then 401", {http_error(503), http_error(401)}, 2, {2s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession scripted;
        ManualClock waits(true);
        PrintJobLoop fresh{scripted, {*devices, queues}, waits, [](const PrintEvent&) {}};
        scripted.result_answers.assign(c.answers.begin(), c.answers.end());
        scripted.polls.push_back(std::optional<PrintJob>(PrintJob{"j", "", std::nullopt, std::nullopt}));
        fresh.turn({});
        EXPECT_EQ(scripted.answers.size(), c.tries);
        EXPECT_EQ(waits.sleeps(), c.waits);
    }
    const auto logged = messages(logger.take());
    // The retry line names the cause and ends with again. The first case logs it four times and
    // the last case once, which makes five; the final failures of the other cases log once each.
    EXPECT_EQ(std::ranges::count(logged, "answering the print job failed (HTTP 503); again"), 5);
    EXPECT_EQ(std::ranges::count(logged, "answering the print job failed: HTTP 500"), 1);
    EXPECT_EQ(std::ranges::count(logged, "answering the print job failed: HTTP 404"), 1);
    EXPECT_EQ(std::ranges::count(logged, "answering the print job failed: HTTP 401"), 1);
}

TEST_F(PrintJobs, AStopEndsTheWaits)
{
    // Without true the clock holds each sleep until advanced, so the worker blocks in the 600 s
    // pause after the 403.
    ManualClock blocking;
    PrintJobLoop waiting{session, {*devices, queues}, blocking, [](const PrintEvent&) {}};
    session.polls.push_back(http_error(403));
    std::stop_source stop;
    std::thread thread([&] { waiting.run(stop.get_token()); });
    ASSERT_TRUE(blocking.wait_for_sleeps(1));
    // The stop ends that pause, and run returns without recording another one.
    stop.request_stop();
    thread.join();
    EXPECT_EQ(blocking.sleeps(), (std::vector<Clock::Duration>{600s}));
}

}  // namespace
}  // namespace zelmar::workstation::printing
