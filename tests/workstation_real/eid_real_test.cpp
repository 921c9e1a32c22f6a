// The chip read and the card-reader watcher through the machine's pcscd, with
// our card emulator in vpcd's virtual readers.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "fakes/recording_logger.h"
#include "fakes/recording_watcher_sink.h"
#include "platform/pcsc.h"
#include "support/pcscd.h"
#include "support/synthetic_eid.h"
#include "support/vpcd_card.h"
#include "support/vpcd_readers.h"
#include "workstation/belpic.h"
#include "workstation/watcher.h"

namespace zelmar::workstation {
namespace {

using namespace std::chrono_literals;
using testing::SyntheticEid;
using testing::VpcdCard;

// This is the logger target of the watcher's records; the restart test uses it to keep only the
// watcher's lines.
constexpr std::string_view watcher_target = "zelmar_desktop::workstation::watcher";

// Each test starts with pcscd reachable and no card in the vpcd readers, and with an empty log.
class PcscdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testing::wait_for_pcscd()) << testing::pcscd_missing();
        ASSERT_TRUE(testing::wait_vpcd_readers_empty());
        testing::recording_logger().take();
    }
};

// Connects to the card in the reader, waiting until pcscd has seen it.
std::unique_ptr<platform::PcscCard> connect_when_present(platform::PcscContext& context, const std::string& reader)
{
    // Starting from `reader_state_unaware` makes the first status call report the reader's current
    // state at once.
    std::vector<platform::ReaderState> states{{reader, platform::reader_state_unaware, 0}};
    // The loop polls for up to 20 s in 1 s waits and connects only once the present flag is set; a
    // failed connect just loops again.
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
        if (context.get_status_change(states, 1000ms) && (states[0].event_state & platform::reader_state_present))
            if (auto card = context.connect(reader))
                return std::move(*card);
        // Copying the event state into the current state makes the next call wait for a change
        // from what was just seen.
        states[0].current_state = states[0].event_state;
    }
    // Past the deadline, `nullptr` tells the caller that no card was reached.
    return nullptr;
}

TEST_F(PcscdTest, ReadsTheSyntheticCard)
{
    VpcdCard emulator(testing::vpcd_port_0);
    ASSERT_TRUE(emulator.insert(SyntheticEid::standard()));
    auto pcsc = platform::make_pcsc();
    auto context = pcsc->establish_context();
    ASSERT_TRUE(context) << context.error().text;
    auto card = connect_when_present(**context, testing::vpcd_reader_0);
    ASSERT_TRUE(card);
    ASSERT_TRUE(card->begin_transaction());
    // Counting before and after the read measures only the commands `read_card` sent, which must
    // equal the fewest needed for this card.
    const std::size_t before = emulator.apdus();
    const auto read = read_card(transmit_to_card(*card));
    const std::size_t sent = emulator.apdus() - before;
    // The transaction is ended before the `ASSERT` on the read, so the card is released even when
    // that assert stops the test.
    EXPECT_TRUE(card->end_transaction());
    ASSERT_TRUE(read) << read.error().text();
    const SyntheticEid eid = SyntheticEid::standard();
    EXPECT_EQ(read->identity_file, eid.files.at(SyntheticEid::identity_file));
    EXPECT_EQ(read->rrn_certificate, eid.files.at(SyntheticEid::rrn_certificate));
    EXPECT_EQ(read->photo, eid.files.at(SyntheticEid::photo));
    EXPECT_EQ(sent, testing::least_apdus(eid));
}

// The watcher on the real smart-card service, stopped at the end of the test.
class WatcherOnPcscd : public PcscdTest {
protected:
    void start()
    {
        // The watcher runs until its stop token is requested; each event it produces goes into
        // `sink`.
        m_thread = std::jthread([this](std::stop_token stop) {
            watch_readers(*m_pcsc, stop, [this](WatcherEvent event) { sink(std::move(event)); }, real_clock());
        });
    }
    void TearDown() override
    {
        // `TearDown` stops the watcher and waits for it, so the thread no longer uses `m_pcsc` or
        // `sink`.
        m_thread.request_stop();
        if (m_thread.joinable())
            m_thread.join();
    }
    static bool wait_for_line(const std::string& line) { return testing::recording_logger().wait_for(line); }

    testing::RecordingWatcherSink sink;

private:
    std::unique_ptr<platform::Pcsc> m_pcsc = platform::make_pcsc();
    std::jthread m_thread;
};

TEST_F(WatcherOnPcscd, OneReadPerInsertion)
{
    start();
    ASSERT_TRUE(sink.wait_for(1));
    // The first event reports the two virtual readers before any card is inserted.
    EXPECT_EQ(sink.described(), (std::vector<std::string>{"readers 2"}));
    ASSERT_TRUE(wait_for_line("reader connected: Virtual PCD 00 00"));
    ASSERT_TRUE(wait_for_line("reader connected: Virtual PCD 00 01"));

    VpcdCard emulator(testing::vpcd_port_0);
    ASSERT_TRUE(emulator.insert(SyntheticEid::standard()));
    ASSERT_TRUE(sink.wait_for(2));
    const auto read = sink.read(1);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->identity_file, SyntheticEid::standard().files.at(SyntheticEid::identity_file));
    EXPECT_EQ(read->address_signature, SyntheticEid::standard().files.at(SyntheticEid::address_signature));
    EXPECT_TRUE(wait_for_line("card inserted in Virtual PCD 00 00"));

    emulator.remove();
    ASSERT_TRUE(wait_for_line("card removed from Virtual PCD 00 00"));
    // Removing the card adds no event; only the next insertion gives another read.
    EXPECT_EQ(sink.size(), 2u);
    ASSERT_TRUE(emulator.insert(SyntheticEid::standard()));
    ASSERT_TRUE(sink.wait_for(3));
    EXPECT_TRUE(sink.read(2));
}

TEST_F(WatcherOnPcscd, BadCardsGiveTheirOutcomeAndTheWatcherGoesOn)
{
    struct Case {
        const char* name;
        SyntheticEid card;
        VpcdCard::Options options;
        std::string want;  // "read" or "read: {error}"
    };
    // `want` is "read" for a success, or "read: " followed by the reason. `pull_at_apdu` 5 removes
    // the card during the fifth command, in the middle of the read.
    const Case cases[] = {
        {"not an eID", SyntheticEid::not_an_eid(), {}, "read: not a Belgian eID (SELECT 6A82)"},
        {"protected address", SyntheticEid::protected_address(), {}, "read"},
        {"oversized photo", SyntheticEid::oversized_photo(), {}, "read: file DF014035 too large"},
        {"pulled out mid-read", SyntheticEid::standard(), {.pull_at_apdu = 5}, "read: card removed during the read"},
    };
    start();
    ASSERT_TRUE(sink.wait_for(1));
    VpcdCard emulator(testing::vpcd_port_1);
    // `events` counts the first "readers" event, so each case expects one more.
    std::size_t events = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::recording_logger().take();
        ASSERT_TRUE(emulator.insert(c.card, c.options));
        ASSERT_TRUE(sink.wait_for(++events));
        EXPECT_EQ(sink.described().back(), c.want);
        emulator.remove();
        // Waiting for the removal line ensures the next insertion is seen as a new card.
        ASSERT_TRUE(wait_for_line("card removed from Virtual PCD 00 01"));
    }
    // Event 2 is the protected-address card: it still reads, but without an address file.
    EXPECT_FALSE(sink.read(2)->address_file);
    // A good card after them all.
    ASSERT_TRUE(emulator.insert(SyntheticEid::standard()));
    ASSERT_TRUE(sink.wait_for(++events));
    EXPECT_EQ(sink.described().back(), "read");
}

// pcscd stopping and starting again under a running watcher: the watcher
// makes a new context and sees the readers again.
TEST_F(WatcherOnPcscd, FollowsARestartOfPcscd)
{
    start();
    ASSERT_TRUE(sink.wait_for(1));
    ASSERT_TRUE(testing::stop_pcscd());
    ASSERT_TRUE(wait_for_line("PC/SC service stopped; reconnecting"));
    ASSERT_TRUE(sink.wait_for(2));
    ASSERT_TRUE(testing::start_pcscd());
    ASSERT_TRUE(sink.wait_for(3));
    // Stopping pcscd gives "readers 0" and starting it again gives "readers 2", because the
    // watcher makes a new context.
    EXPECT_EQ(sink.described(), (std::vector<std::string>{"readers 2", "readers 0", "readers 2"}));
    std::vector<std::string> lines;
    for (const auto& record : testing::recording_logger().records())
        if (record.target == watcher_target)
            lines.push_back(record.message);
    // "reader connected" is logged once before and once after the restart, while the reconnect
    // line appears only once.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "reader connected: Virtual PCD 00 00"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "PC/SC service stopped; reconnecting"), 1);

    VpcdCard emulator(testing::vpcd_port_0);
    // A card inserted after the restart is still read through the new context.
    ASSERT_TRUE(emulator.insert(SyntheticEid::standard()));
    ASSERT_TRUE(sink.wait_for(4));
    EXPECT_EQ(sink.described().back(), "read");
}

}  // namespace
}  // namespace zelmar::workstation
