/*
 * Runs watch_readers on a thread of its own against a FakePcsc, with a ManualClock for its pauses
 * and a RecordingWatcherSink for its events. Each test sets up readers and cards, steps the fake
 * or the clock, and then checks the events, the log lines under the watcher's target, and the
 * calls each fake card counted. The pauses seen are 3000 ms while the PC/SC service is missing,
 * 1000 ms after failures or while there is no reader, and 300 ms between sharing-violation
 * retries. Nothing moves the clock by itself here: every pause has to be passed with pass_sleep or
 * advance.
 */
#include "workstation/watcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fakes/fake_pcsc.h"
#include "fakes/manual_clock.h"
#include "fakes/recording_logger.h"
#include "fakes/recording_watcher_sink.h"
#include "support/synthetic_eid.h"

namespace zelmar::workstation {
namespace {

using namespace std::chrono_literals;
using platform::PcscCode;
using testing::FakePcsc;
using testing::RecordingWatcherSink;
using testing::SyntheticEid;

constexpr std::string_view watcher_target = "zelmar_desktop::workstation::watcher";

// A card that answers as the synthetic eID.
std::shared_ptr<FakePcsc::Card> eid_card(SyntheticEid eid = SyntheticEid::standard())
{
    // The SyntheticEid sits behind a shared_ptr so the copyable respond callback can hold it.
    // Every APDU is forwarded to its answer.
    auto card = std::make_shared<FakePcsc::Card>();
    auto shared = std::make_shared<SyntheticEid>(std::move(eid));
    card->respond = [shared](std::span<const std::uint8_t> apdu) -> platform::PcscResult<FakePcsc::Apdu> {
        return shared->answer(apdu);
    };
    return card;
}

class WatcherTest : public ::testing::Test {
protected:
    // Clears the logger's records so that lines() sees only what this test logged.
    WatcherTest() { testing::recording_logger().take(); }
    ~WatcherTest() override { stop(); }

    void start()
    {
        // The callback copies each event into the fixture's sink. The thread keeps running until
        // stop() is called.
        m_thread = std::jthread([this] {
            watch_readers(pcsc, m_stop.get_token(), [this](WatcherEvent event) { sink(std::move(event)); }, clock);
        });
    }
    void stop()
    {
        // The stop is requested before the fake is shut, so a watcher woken by shut() already
        // finds the stop. The joinable check lets the destructor call stop() again after a test
        // has already stopped.
        m_stop.request_stop();
        pcsc.shut();
        if (m_thread.joinable())
            m_thread.join();
    }

    // The watcher's log lines since the test began (or the last take()).
    static std::vector<std::string> lines()
    {
        // Keeps only records whose target is the watcher, so log lines from other targets never
        // reach the comparisons.
        std::vector<std::string> out;
        for (const auto& record : testing::recording_logger().records())
            if (record.target == watcher_target)
                out.push_back(record.message);
        return out;
    }
    static bool wait_for_line(const std::string& line) { return testing::recording_logger().wait_for(line); }
    // Lets the watcher's next sleep pass, once it has begun.
    void pass_sleep(std::size_t number, std::chrono::milliseconds want)
    {
        // These are ASSERTs in a void function, so they end pass_sleep early. The test then goes
        // on without the clock having moved.
        ASSERT_TRUE(clock.wait_for_sleeps(number));
        ASSERT_EQ(clock.sleeps().at(number - 1), want);
        clock.advance(want);
    }

    FakePcsc pcsc;
    testing::ManualClock clock;
    RecordingWatcherSink sink;

private:
    std::stop_source m_stop;
    std::jthread m_thread;
};

TEST_F(WatcherTest, ServiceAbsentAtStartIsReportedOnceThenFound)
{
    // With the service missing, the watcher pauses 3000 ms between tries. It sends "readers 0" and
    // the not-available line only once, though three tries have begun by the check below.
    pcsc.set_service(false);
    start();
    pass_sleep(1, 3000ms);
    pass_sleep(2, 3000ms);
    ASSERT_TRUE(clock.wait_for_sleeps(3));
    EXPECT_EQ(sink.described(), (std::vector<std::string>{"readers 0"}));
    EXPECT_EQ(lines(), (std::vector<std::string>{"PC/SC not available yet: Service not available."}));

    // The reader is added before the service comes back, so the first successful listing already
    // finds one reader.
    pcsc.add_reader("Reader A");
    pcsc.set_service(true);
    clock.advance(3000ms);
    ASSERT_TRUE(sink.wait_for(2));
    EXPECT_EQ(sink.described(), (std::vector<std::string>{"readers 0", "readers 1"}));
    EXPECT_EQ(lines(), (std::vector<std::string>{"PC/SC not available yet: Service not available.",
                                                 "reader connected: Reader A"}));
}

TEST_F(WatcherTest, NoReaderThenOneAttached)
{
    start();
    // With the service up but no reader, the watcher polls every 1000 ms.
    pass_sleep(1, 1000ms);
    pass_sleep(2, 1000ms);
    ASSERT_TRUE(clock.wait_for_sleeps(3));
    EXPECT_EQ(sink.described(), (std::vector<std::string>{"readers 0"}));
    pcsc.add_reader("Reader A");
    clock.advance(1000ms);
    ASSERT_TRUE(sink.wait_for(2));
    EXPECT_EQ(sink.described(), (std::vector<std::string>{"readers 0", "readers 1"}));
    // All the polls use one context, so the watcher does not establish a new one each turn.
    EXPECT_EQ(pcsc.contexts_established(), 1);
}

TEST_F(WatcherTest, ReaderUnpluggedIsDroppedWithoutALine)
{
    pcsc.add_reader("Reader A");
    pcsc.add_reader("Reader B");
    start();
    ASSERT_TRUE(sink.wait_for(1));
    ASSERT_TRUE(wait_for_line("reader connected: Reader B"));
    // Unplugging sends a new reader count and logs no line. Plugging the reader back in logs it as
    // connected again.
    pcsc.remove_reader("Reader B");
    ASSERT_TRUE(sink.wait_for(2));
    pcsc.add_reader("Reader B");
    ASSERT_TRUE(sink.wait_for(3));
    EXPECT_EQ(sink.described(), (std::vector<std::string>{"readers 2", "readers 1", "readers 2"}));
    EXPECT_EQ(lines(), (std::vector<std::string>{"reader connected: Reader A", "reader connected: Reader B",
                                                 "reader connected: Reader B"}));
}

TEST_F(WatcherTest, OneReadPerInsertion)
{
    pcsc.add_reader("Reader A");
    auto card = eid_card();
    // The card is in the reader before the watcher starts, so its first pass must read it without
    // seeing an insertion.
    pcsc.insert("Reader A", card);  // already in the reader at start
    start();
    ASSERT_TRUE(sink.wait_for(2));
    ASSERT_TRUE(sink.read(1)) << sink.read(1).error().text();
    EXPECT_EQ(sink.read(1)->identity_file, SyntheticEid::standard().files.at(SyntheticEid::identity_file));
    EXPECT_EQ(card->transactions, 1);
    EXPECT_EQ(card->ended_transactions, 1);
    // One read is one transaction, ended once, and one disconnect.
    EXPECT_EQ(card->disconnects, 1);

    // Left in the reader: no second read, however many turns go by.
    const int waits = pcsc.waits();
    // Waits until the watcher has finished two more turns with the card still inside, to show that
    // those turns add no event.
    while (pcsc.waits() < waits + 2)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(sink.size(), 2u);

    pcsc.remove_card("Reader A");
    ASSERT_TRUE(wait_for_line("card removed from Reader A"));
    EXPECT_EQ(sink.size(), 2u);
    pcsc.insert("Reader A", eid_card());
    ASSERT_TRUE(sink.wait_for(3));
    EXPECT_EQ(sink.described(), (std::vector<std::string>{"readers 1", "read", "read"}));
    const std::size_t identity_size = SyntheticEid::standard().files.at(SyntheticEid::identity_file).size();
    // The chip-read line gives only byte counts, with the identity file's size first.
    const std::string chip_read = "chip read: " + std::to_string(identity_size) + " + 256 + 1200 bytes";
    EXPECT_EQ(lines(), (std::vector<std::string>{"reader connected: Reader A", "card inserted in Reader A", chip_read,
                                                 "card removed from Reader A", "card inserted in Reader A",
                                                 chip_read}));
}

TEST_F(WatcherTest, LogsNothingOfTheCard)
{
    pcsc.add_reader("Reader A");
    pcsc.insert("Reader A", eid_card());
    start();
    ASSERT_TRUE(sink.wait_for(2));
    stop();
    for (const auto& record : testing::recording_logger().take()) {
        // No log record may hold the surname, the first name, the number or the street of the
        // synthetic eID.
        EXPECT_EQ(record.message.find(SyntheticEid::surname()), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find("Lodie"), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find("85073012345"), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find("Korenmarkt"), std::string::npos) << record.message;
    }
}

TEST_F(WatcherTest, MuteCardIsNotConnected)
{
    pcsc.add_reader("Reader A");
    auto card = eid_card();
    card->mute = true;
    pcsc.insert("Reader A", card);
    start();
    ASSERT_TRUE(sink.wait_for(2));
    EXPECT_EQ(sink.read(1).error(), ChipReadError::reader("the card gives no answer to reset"));
    // Zero connects shows that a card with no answer to reset is turned away before the watcher
    // connects to it.
    EXPECT_EQ(card->connects, 0);
    ASSERT_TRUE(wait_for_line("chip not read: reader error: the card gives no answer to reset"));
}

TEST_F(WatcherTest, SharingViolationsAreWaitedOut)
{
    pcsc.add_reader("Reader A");
    auto card = eid_card();
    // Two sharing violations mean two 300 ms pauses. The third connect succeeds, so connects ends
    // at 3 and only 2 sleeps are seen.
    card->connect_errors = {FakePcsc::error(PcscCode::SharingViolation, "Sharing violation."),
                            FakePcsc::error(PcscCode::SharingViolation, "Sharing violation.")};
    pcsc.insert("Reader A", card);
    start();
    pass_sleep(1, 300ms);
    pass_sleep(2, 300ms);
    ASSERT_TRUE(sink.wait_for(2));
    EXPECT_TRUE(sink.read(1));
    EXPECT_EQ(card->connects, 3);
    EXPECT_EQ(clock.sleeps().size(), 2u);
}

TEST_F(WatcherTest, CardHeldExclusivelyGivesUpAfterSixAttempts)
{
    pcsc.add_reader("Reader A");
    auto card = eid_card();
    // Six violations, so six connects with five 300 ms pauses between them. The last violation's
    // text becomes the read error.
    for (int i = 0; i < 6; ++i)
        card->connect_errors.push_back(FakePcsc::error(PcscCode::SharingViolation, "Sharing violation."));
    pcsc.insert("Reader A", card);
    start();
    for (std::size_t i = 1; i <= 5; ++i)
        pass_sleep(i, 300ms);
    ASSERT_TRUE(sink.wait_for(2));
    EXPECT_EQ(sink.read(1).error(), ChipReadError::reader("Sharing violation."));
    // The card was never connected, so it is never disconnected.
    EXPECT_EQ(card->connects, 6);
    EXPECT_EQ(card->disconnects, 0);
}

TEST_F(WatcherTest, ResetCardsAreReadAgainThreeTimes)
{
    struct Case {
        int resets;
        bool good;
        int reset_lines;
    };
    // With 4 resets, the watcher reads again 3 times and then gives up with a reset error, and one
    // queued reset is never used. With 2 resets, the third read succeeds. Each case logs one reset
    // line per retry it made.
    for (const Case c : {Case{4, false, 3}, Case{2, true, 2}}) {
        SCOPED_TRACE(c.resets);
        // Each case builds its own fake, sink and thread so the counts start at zero. Only the
        // fixture's clock is shared, and no pause is expected here.
        FakePcsc fake;
        fake.add_reader("Reader A");
        auto card = eid_card();
        auto eid = std::make_shared<SyntheticEid>(SyntheticEid::standard());
        auto resets = std::make_shared<int>(c.resets);
        // This replaces the respond set by eid_card and fails the first APDU of each read with a
        // reset while resets remain.
        card->respond = [eid, resets](std::span<const std::uint8_t> apdu) -> platform::PcscResult<FakePcsc::Apdu> {
            // Reset after the SELECT of each read.
            if (apdu[1] == 0xB0 && *resets > 0) {
                --*resets;
                return std::unexpected(FakePcsc::error(PcscCode::ResetCard, "Card was reset."));
            }
            return eid->answer(apdu);
        };
        fake.insert("Reader A", card);
        RecordingWatcherSink events;
        std::stop_source stop;
        testing::recording_logger().take();
        std::jthread thread([&] {
            watch_readers(fake, stop.get_token(), [&](WatcherEvent event) { events(std::move(event)); }, clock);
        });
        ASSERT_TRUE(events.wait_for(2));
        stop.request_stop();
        fake.shut();
        thread.join();
        EXPECT_EQ(bool(events.read(1)), c.good);
        if (!c.good) {
            EXPECT_EQ(events.read(1).error(), ChipReadError::reset());
        }
        // For 4 resets, min(4, 3) + 1 = 4 transactions and 3 reconnects. For 2 resets, 3
        // transactions and 2 reconnects.
        EXPECT_EQ(card->transactions, std::min(c.resets, 3) + 1);
        EXPECT_EQ(card->ended_transactions, card->transactions);
        EXPECT_EQ(card->reconnects, std::min(c.resets, 3));
        EXPECT_EQ(card->disconnects, 1);
        int reset_lines = 0;
        for (const auto& record : testing::recording_logger().take())
            reset_lines += record.message == "card reset by another program; reading again";
        EXPECT_EQ(reset_lines, c.reset_lines);
    }
}

TEST_F(WatcherTest, FailuresDuringTheReadAreSentAsTheResult)
{
    struct Case {
        const char* name;
        std::function<void(FakePcsc::Card&)> script;
        ChipReadError want;
    };
    // Each case changes a fresh card before it is inserted. The error is expected as the read's
    // result, and the same text is expected in the "chip not read" line.
    const Case cases[] = {
        {"pulled out after the SELECT",
         [](FakePcsc::Card& card) {
             card.respond = [](std::span<const std::uint8_t> apdu) -> platform::PcscResult<FakePcsc::Apdu> {
                 if (apdu[1] == 0xA4)
                     return FakePcsc::Apdu{0x90, 0x00};
                 return std::unexpected(FakePcsc::error(PcscCode::RemovedCard, "Card was removed."));
             };
         },
         ChipReadError::removed()},
        {"an empty answer as the card goes",
         [](FakePcsc::Card& card) {
             card.respond = [](std::span<const std::uint8_t>) -> platform::PcscResult<FakePcsc::Apdu> {
                 return FakePcsc::Apdu{};
             };
         },
         ChipReadError::reader("response shorter than a status word")},
        {"no transaction",
         [](FakePcsc::Card& card) {
             card.begin_errors.push_back(FakePcsc::error(PcscCode::NoSmartcard, "No smart card inserted."));
         },
         ChipReadError::removed()},
        {"reset, and the reconnect fails",
         [](FakePcsc::Card& card) {
             card.begin_errors.push_back(FakePcsc::error(PcscCode::ResetCard, "Card was reset."));
             card.reconnect_errors.push_back(FakePcsc::error(PcscCode::Other, "Transaction failed."));
         },
         ChipReadError::reader("Transaction failed.")},
        {"not an eID",
         [](FakePcsc::Card& card) {
             auto eid = std::make_shared<SyntheticEid>(SyntheticEid::not_an_eid());
             card.respond = [eid](std::span<const std::uint8_t> apdu) -> platform::PcscResult<FakePcsc::Apdu> {
                 return eid->answer(apdu);
             };
         },
         ChipReadError::not_eid(0x6A82)},
    };
    pcsc.add_reader("Reader A");
    start();
    ASSERT_TRUE(sink.wait_for(1));
    // Event 0 is the "readers 1" listing, so each card's result arrives at index events - 1.
    std::size_t events = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto card = eid_card();
        c.script(*card);
        pcsc.insert("Reader A", card);
        ASSERT_TRUE(sink.wait_for(++events));
        EXPECT_EQ(sink.read(events - 1).error(), c.want);
        EXPECT_TRUE(wait_for_line("chip not read: " + c.want.text()));
        pcsc.remove_card("Reader A");
        ASSERT_TRUE(wait_for_line("card removed from Reader A"));
        // Clearing the records keeps the next case's wait_for_line from matching a line the
        // earlier case left behind.
        testing::recording_logger().take();
    }
}

TEST_F(WatcherTest, ServiceRestartMakesANewContext)
{
    pcsc.add_reader("Reader A");
    pcsc.insert("Reader A", eid_card());
    start();
    ASSERT_TRUE(sink.wait_for(2));
    // After a restart, the reader is seen as new and the card still in it is read a second time.
    pcsc.restart_service();
    // The readers are seen as new, and the card in them is read again.
    ASSERT_TRUE(sink.wait_for(3));
    EXPECT_EQ(sink.described(), (std::vector<std::string>{"readers 1", "read", "read"}));
    // The old context is released and a new one is established. No sleep was taken while this
    // happened.
    EXPECT_EQ(pcsc.contexts_established(), 2);
    EXPECT_EQ(pcsc.contexts_released(), 1);
    const auto logged = lines();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "PC/SC service stopped; reconnecting"), 1);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "reader connected: Reader A"), 2);
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(WatcherTest, ServiceStopsThenComesBack)
{
    pcsc.add_reader("Reader A");
    start();
    ASSERT_TRUE(sink.wait_for(1));
    // Losing the service first sends "readers 0". The watcher then retries every 3000 ms until the
    // service is back.
    pcsc.set_service(false);
    pass_sleep(1, 3000ms);
    ASSERT_TRUE(clock.wait_for_sleeps(2));
    pcsc.set_service(true);
    clock.advance(3000ms);
    ASSERT_TRUE(sink.wait_for(3));
    EXPECT_EQ(sink.described(), (std::vector<std::string>{"readers 1", "readers 0", "readers 1"}));
    EXPECT_EQ(lines(), (std::vector<std::string>{"reader connected: Reader A", "PC/SC service stopped; reconnecting",
                                                 "PC/SC not available yet: Service not available.",
                                                 "reader connected: Reader A"}));
}

TEST_F(WatcherTest, FailedListingsAndWaitsPause)
{
    pcsc.add_reader("Reader A");
    // A failed listing costs a 1000 ms pause before the first event. A failed wait later costs
    // another 1000 ms.
    pcsc.fail_next_listing(FakePcsc::error(PcscCode::Other, "Internal error."));
    start();
    pass_sleep(1, 1000ms);
    ASSERT_TRUE(sink.wait_for(1));
    pcsc.fail_next_wait(FakePcsc::error(PcscCode::Other, "Internal error."));
    pass_sleep(2, 1000ms);
    const auto records = testing::recording_logger().take();
    std::vector<std::pair<log::Level, std::string>> warnings;
    // Only Warn records are collected, and both failures must appear as warnings in this order.
    for (const auto& record : records)
        if (record.level == log::Level::Warn)
            warnings.emplace_back(record.level, record.message);
    EXPECT_EQ(warnings, (std::vector<std::pair<log::Level, std::string>>{
                            {log::Level::Warn, "listing readers failed: Internal error."},
                            {log::Level::Warn, "waiting for a card failed: Internal error."}}));
}

// A reader that the wait keeps calling unknown, turn after turn, is retried
// after a pause from the second time on, not in a busy loop.
TEST_F(WatcherTest, RepeatedReaderErrorsPause)
{
    pcsc.add_reader("Reader A");
    start();
    ASSERT_TRUE(sink.wait_for(1));
    // The first unknown-reader failure is retried at once. The second and third each pause 1000
    // ms, which makes the two sleeps checked below.
    for (int i = 0; i < 3; ++i)
        pcsc.fail_next_wait(FakePcsc::error(PcscCode::UnknownReader, "Unknown reader specified."));
    pass_sleep(1, 1000ms);
    pass_sleep(2, 1000ms);
    const int waits = pcsc.waits();
    // Two more turns with no new sleep and no new event show that the pauses stop once the errors
    // run out.
    while (pcsc.waits() < waits + 2)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(clock.sleeps().size(), 2u);
    EXPECT_EQ(sink.size(), 1u);
}

TEST_F(WatcherTest, StopReleasesTheContext)
{
    pcsc.add_reader("Reader A");
    start();
    ASSERT_TRUE(sink.wait_for(1));
    // After an explicit stop, the single context is released, and the destructor's second stop()
    // does no join.
    stop();
    EXPECT_EQ(pcsc.contexts_established(), 1);
    EXPECT_EQ(pcsc.contexts_released(), 1);
}

}  // namespace
}  // namespace zelmar::workstation
