/*
 * Tests the posting of eID chip reads: how each read outcome is worded for the tray, how the
 * holder's name comes from the identity file, and the decision table that turns a chip read and
 * the service's answers into an outcome. Further tests cover the retry schedule, the request body,
 * and the watcher sink and posting threads that feed the workstation's status. Each test builds a
 * Station over the fake service and a manual clock; reads come from a synthetic eID's files, and
 * log lines are drained between steps so each check sees only its own.
 */
#include "workstation/posting.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "fakes/fake_pcsc.h"
#include "core/i18n/texts.h"
#include "station.h"
#include "support/synthetic_eid.h"
#include "workstation/session.h"
#include "workstation/tlv.h"

namespace zelmar::workstation {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Station;
using testing::SyntheticEid;
namespace service = testing::service;
using Kind = ReadOutcome::Kind;

ChipRead read_of(const SyntheticEid& card)
{
    // Looks a file up by path and gives nothing when the card lacks it.
    const auto file = [&](SyntheticEid::Path path) -> std::optional<Bytes> {
        if (auto found = card.files.find(path); found != card.files.end())
            return found->second;
        return std::nullopt;
    };
    // The identity file, its signature and the certificate are dereferenced and must be on the
    // card; address, address signature and photo stay optional.
    return ChipRead{*file(SyntheticEid::identity_file), *file(SyntheticEid::identity_signature),
                    *file(SyntheticEid::rrn_certificate), file(SyntheticEid::address_file),
                    file(SyntheticEid::address_signature), file(SyntheticEid::photo)};
}

ChipRead standard_read()
{
    return read_of(SyntheticEid::standard());
}

std::string full_name()
{
    // The name holder_name should give for the standard card: given names, a space, the surname.
    return SyntheticEid::given_names() + " " + SyntheticEid::surname();
}

// The session's log lines since the last take.
std::vector<std::string> session_lines()
{
    // Takes and clears the lines logged under the session's target.
    return testing::take_messages("zelmar_desktop::workstation::session");
}

TEST(OutcomeLine, WordsEachOutcome)
{
    testing::ManualClock clock;
    // The manual clock fixes the HH:MM prefix that every expected line starts with.
    const std::string time = now_hhmm(clock);
    const std::optional<std::string> name = "An Peeters";
    struct Case {
        ReadOutcome outcome;
        std::optional<std::string> named, unnamed;
    };
    // Only recorded, already read and no session differ between the named and unnamed forms;
    // Interrupted has no line at all, and Revoked has no time prefix.
    const Case cases[] = {
        {ReadOutcome::of(Kind::Recorded), time + ": card read: An Peeters, recorded on today's session",
         time + ": eID read and recorded"},
        {ReadOutcome::of(Kind::AlreadyRead), time + ": card read: An Peeters, already read today, that read counts",
         time + ": already read today, that read counts"},
        {ReadOutcome::of(Kind::NoSessionToday),
         time + ": card read: An Peeters, no session today; Zelmar offers the card for 5 minutes",
         time + ": no appointment today for this patient"},
        {ReadOutcome::refused("card_blocked"), time + ": refused by Zelmar (card_blocked)",
         time + ": refused by Zelmar (card_blocked)"},
        {ReadOutcome::of(Kind::ChipUnreadable), time + ": the chip cannot be read, type the card number in Zelmar",
         time + ": the chip cannot be read, type the card number in Zelmar"},
        {ReadOutcome::of(Kind::NotEid), time + ": this is not a Belgian eID card",
         time + ": this is not a Belgian eID card"},
        {ReadOutcome::of(Kind::Interrupted), std::nullopt, std::nullopt},
        {ReadOutcome::of(Kind::Unreachable), time + ": Zelmar could not be reached, the read was not sent",
         time + ": Zelmar could not be reached, the read was not sent"},
        {ReadOutcome::of(Kind::NotPaired), time + ": card inserted, but this computer is not paired",
         time + ": card inserted, but this computer is not paired"},
        {ReadOutcome::of(Kind::Revoked), "This computer was revoked in Zelmar", "This computer was revoked in Zelmar"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.outcome.kind));
        EXPECT_EQ(outcome_line(i18n::Lang::En, c.outcome, name, clock), c.named);
        EXPECT_EQ(outcome_line(i18n::Lang::En, c.outcome, std::nullopt, clock), c.unnamed);
    }
    // The French line puts a space before the colon.
    EXPECT_EQ(outcome_line(i18n::Lang::Fr, ReadOutcome::of(Kind::Recorded), name, clock),
              time + " : carte lue : An Peeters, enregistrée sur la séance du jour");
    EXPECT_EQ(outcome_line(i18n::Lang::Nl, ReadOutcome::of(Kind::Revoked), name, clock),
              "Deze computer is in Zelmar ingetrokken");
    // A name or a code that holds a placeholder is shown as it is.
    EXPECT_EQ(outcome_line(i18n::Lang::En, ReadOutcome::of(Kind::Recorded), "{code} {time}", clock),
              time + ": card read: {code} {time}, recorded on today's session");
    // A refusal code that looks like a placeholder is also shown as it is.
    EXPECT_EQ(outcome_line(i18n::Lang::En, ReadOutcome::refused("{name}"), name, clock),
              time + ": refused by Zelmar ({name})");
}

TEST(HolderName, GivenNamesThenSurname)
{
    // Swaps only the identity file into a standard read, so each expectation below depends on that
    // file alone.
    const auto with_identity = [](std::vector<std::uint8_t> identity) {
        ChipRead read = standard_read();
        read.identity_file = std::move(identity);
        return holder_name(read);
    };
    EXPECT_EQ(holder_name(standard_read()), full_name());
    EXPECT_EQ(with_identity({0x07, 0x05, 'P', 'e', 'e', 't', 's', 0x00}), "Peets");
    EXPECT_EQ(with_identity({0x07, 0x01, ' ', 0x08, 0x02, ' ', '\t'}), std::nullopt);
    EXPECT_EQ(with_identity({0x07, 0x09, 'P'}), std::nullopt);
    EXPECT_EQ(with_identity({}), std::nullopt);
}

// One row of the post_read table: answers go to chip_read for a good read and to chip_unreadable
// for a failed one, and sent counts the requests to both.
struct PostCase {
    const char* name;
    ChipReadResult read;
    bool paired;
    std::vector<Answer> answers;  // of the endpoint that the read goes to
    ReadOutcome want;
    std::size_t sent;
    std::vector<std::string> logged;
};

TEST(PostRead, DecisionTable)
{
    const auto recorded = [](bool expired) {
        // card_expired changes only the log line, not the outcome.
        return Answer::json(fmt::format(R"({{"status":"recorded","read_at":"2024-05-06T09:00:00+02:00","card_expired":{}}})",
                                        expired));
    };
    const Answer already = Answer::json(R"({"status":"already_read","read_at":"x","card_expired":false})");
    const auto unreadable = std::unexpected(ChipReadError::reader("Transaction failed."));
    std::vector<Answer> down(14, Answer(503));
    std::vector<std::string> down_lines{"API call failed: HTTP 503"};
    // Removed, reset and not-eID reads send nothing; an unreadable chip is reported only when
    // paired and stays ChipUnreadable whether its report succeeds after retries or is refused, but
    // a 401 revokes; a 404 means no session and is not retried, while an answer that is not a
    // record is sent again.
    PostCase cases[] = {
        {"removed", std::unexpected(ChipReadError::removed()), true, {}, ReadOutcome::of(Kind::Interrupted), 0, {}},
        {"reset", std::unexpected(ChipReadError::reset()), true, {}, ReadOutcome::of(Kind::Interrupted), 0, {}},
        {"not an eID", std::unexpected(ChipReadError::not_eid(0x6A82)), true, {}, ReadOutcome::of(Kind::NotEid), 0, {}},
        {"unreadable, not paired", unreadable, false, {}, ReadOutcome::of(Kind::ChipUnreadable), 0, {}},
        {"unreadable, reported after 5xx", std::unexpected(ChipReadError::too_large(photo_path)), true,
         {503, 502, 204}, ReadOutcome::of(Kind::ChipUnreadable), 3, {}},
        {"unreadable, report refused", unreadable, true, {400}, ReadOutcome::of(Kind::ChipUnreadable), 1,
         {"API call failed: HTTP 400"}},
        {"unreadable, report revoked", unreadable, true, {401}, ReadOutcome::of(Kind::Revoked), 1,
         {"API call failed: HTTP 401"}},
        {"good, not paired", standard_read(), false, {}, ReadOutcome::of(Kind::NotPaired), 0, {}},
        {"recorded", standard_read(), true, {recorded(false)}, ReadOutcome::of(Kind::Recorded), 1,
         {"read posted: recorded"}},
        {"recorded, card expired", standard_read(), true, {recorded(true)}, ReadOutcome::of(Kind::Recorded), 1,
         {"read posted: recorded (card expired)"}},
        {"already read", standard_read(), true, {already}, ReadOutcome::of(Kind::AlreadyRead), 1,
         {"read posted: already read today"}},
        {"no session today: 404, not retried", standard_read(), true, {404, already},
         ReadOutcome::of(Kind::NoSessionToday), 1, {"read posted: HTTP 404"}},
        {"refused with a detail", standard_read(), true, {Answer::json(R"({"detail":"card_blocked"})", 400)},
         ReadOutcome::refused("card_blocked"), 1, {"API call failed: HTTP 400 card_blocked"}},
        {"refused without one", standard_read(), true, {400}, ReadOutcome::refused("HTTP 400"), 1,
         {"API call failed: HTTP 400"}},
        {"revoked", standard_read(), true, {401}, ReadOutcome::of(Kind::Revoked), 1, {"API call failed: HTTP 401"}},
        {"down for good", standard_read(), true, down, ReadOutcome::of(Kind::Unreachable), 14, down_lines},
        {"an answer that is no record is sent again", standard_read(), true, {Answer::json("{}"), already},
         ReadOutcome::of(Kind::AlreadyRead), 2, {"read posted: already read today"}},
    };
    for (PostCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Paired cases store wst-1; unpaired cases start with no token.
        Station s({.stored_token = c.paired ? std::optional<std::string>("wst-1") : std::nullopt});
        const testing::Endpoint endpoint = c.read ? service::chip_read : service::chip_unreadable;
        s.service.script(endpoint, c.answers);
        // Drains the session's setup lines.
        session_lines();
        const auto& session = *s.station->session();
        // The token is passed in rather than read inside, so a request carries the token held when
        // the post began.
        EXPECT_EQ(session.post_read(c.read, session.token(), s.clock), c.want);
        EXPECT_EQ(s.service.requests(service::chip_read).size() + s.service.requests(service::chip_unreadable).size(),
                  c.sent);
        // All requests go to the one endpoint for the read's kind.
        EXPECT_EQ(s.service.requests(endpoint).size(), c.sent);
        EXPECT_EQ(session_lines(), c.logged);
        // The token stays: a revocation is the workstation's to handle.
        EXPECT_EQ(session.token().has_value(), c.paired);
    }
}

TEST(PostRead, DownForGoodWaitsTheReportSchedule)
{
    Station s({.stored_token = "wst-1"});
    s.service.script(service::chip_read, std::vector<Answer>(14, Answer(503)));
    const auto& session = *s.station->session();
    EXPECT_EQ(session.post_read(standard_read(), session.token(), s.clock), ReadOutcome::of(Kind::Unreachable));
    std::vector<Clock::Duration> want;
    // The expected waits are those retry_delays gives for API_RETRY; with 14 answers of 503 every
    // one of them is slept.
    for (auto wait : retry_delays(API_RETRY))
        want.push_back(wait);
    EXPECT_EQ(s.clock.sleeps(), want);
    // The total is pinned, so a change to the schedule fails here: 1+2+4+8+16 s plus eight waits
    // of 30 s make 271 s.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(
                  std::accumulate(want.begin(), want.end(), Clock::Duration::zero())),
              271s);
}

TEST(PostRead, SendsTheSixFilesInBase64WithTheToken)
{
    Station s({.stored_token = "wst-1"});
    ChipRead read = standard_read();
    // Without a photo the body shows an absent file going as JSON null while the other five go in
    // base64.
    read.photo.reset();
    const auto& session = *s.station->session();
    ASSERT_EQ(session.post_read(read, session.token(), s.clock), ReadOutcome::of(Kind::Recorded));
    const auto sent = s.service.requests(service::chip_read);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("X-Workstation-Token"), "wst-1");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    const std::string want = fmt::format(
        R"({{"address_file":"{}","address_signature":"{}","identity_file":"{}","identity_signature":"{}","photo":null,"rrn_certificate":"{}"}})",
        base64::encode(*read.address_file), base64::encode(*read.address_signature),
        base64::encode(read.identity_file), base64::encode(read.identity_signature),
        base64::encode(read.rrn_certificate));
    // Compared as exact text, so key order and formatting are checked too.
    EXPECT_EQ(sent[0].body, want);
}

// The sink and its posting threads, through the workstation's status.
class SinkTest : public ::testing::Test {
protected:
    // Paired with wst-1 by default; UnpairedSinkTest passes no token.
    explicit SinkTest(std::optional<std::string> token = "wst-1") : s({.stored_token = token}) {}

    void handle(WatcherEvent event)
    {
        // Waiting for the postings lets a read's thread finish before the test looks at the status
        // or the tray.
        sink.handle_watcher_event(std::move(event));
        sink.wait_for_postings();
    }
    void read(ChipReadResult result) { handle(WatcherEvent{WatcherEvent::Read{std::move(result)}}); }

    // The last lines the tray was shown, in order.
    std::vector<std::string> tray_lines()
    {
        std::vector<std::string> lines;
        for (const std::string& call : s.recorded.take()) {
            if (!call.starts_with("tray "))
                continue;
            // "tray {json} {line} {revoked}": the line sits between the JSON and the flag.
            const auto json_end = call.find("} ") + 2;
            const auto flag = call.rfind(' ');
            lines.push_back(call.substr(json_end, flag - json_end));
        }
        return lines;
    }

    // Declared before sink, so the station exists when sink is built from it.
    Station s;
    WatcherSink sink{s.station, s.app(), i18n::Lang::En};
};

TEST_F(SinkTest, GoodReadShowsTheSendingNoticeThenTheOutcome)
{
    handle(WatcherEvent{WatcherEvent::Readers{2}});
    EXPECT_EQ(s.station->status().readers, 2u);
    // Drops the calls made for the readers event, so only the read's lines are seen.
    s.recorded.take();
    read(standard_read());
    const std::string time = now_hhmm(s.clock);
    // The sending notice comes first, then the outcome, both with the same minute.
    EXPECT_EQ(tray_lines(), (std::vector<std::string>{time + ": sending the read…",
                                                      time + ": card read: " + full_name() +
                                                          ", recorded on today's session"}));
    EXPECT_EQ(s.service.requests(service::chip_read).size(), 1u);
}

TEST_F(SinkTest, InterruptedAndNotEidReads)
{
    read(standard_read());
    s.recorded.take();
    // A card pulled out: no request and no line; the last line stays.
    const auto before = s.station->status().last_line;
    read(std::unexpected(ChipReadError::removed()));
    EXPECT_TRUE(tray_lines().empty());
    EXPECT_EQ(s.station->status().last_line, before);
    read(std::unexpected(ChipReadError::not_eid(0x6A82)));
    EXPECT_EQ(tray_lines(), std::vector<std::string>{now_hhmm(s.clock) + ": this is not a Belgian eID card"});
    // Only the first good read reached the service; the removed and not-eID reads sent nothing,
    // not even an unreadable report.
    EXPECT_EQ(s.service.requests(service::chip_read).size(), 1u);
    EXPECT_TRUE(s.service.requests(service::chip_unreadable).empty());
}

TEST_F(SinkTest, A401RevokesTheWorkstation)
{
    s.service.script(service::chip_read, {401});
    read(standard_read());
    const auto status = s.station->status();
    EXPECT_TRUE(status.revoked);
    EXPECT_FALSE(status.paired);
    // The revoked line has no time prefix, as in the outcome table.
    EXPECT_EQ(status.last_line, "This computer was revoked in Zelmar");
    EXPECT_FALSE(s.stored_token());
    EXPECT_FALSE(s.station->session()->token());
}

// The computer was paired again while a read waited for its retry: the 401
// that the old token then gets leaves the new pairing alone, and no line
// says that this computer was revoked.
TEST(PostReadThread, A401ToAReplacedTokenLeavesTheNewPairing)
{
    Station s({.stored_token = "wst-old", .auto_advance = false});
    // The first answer forces a retry wait, during which the test pairs again; the second answers
    // the old token.
    s.service.script(service::chip_read, {503, 401});
    std::thread posting([&] { post_read_thread(s.app(), s.station, standard_read(), full_name(), i18n::Lang::En); });
    // The posting thread is now asleep before its retry.
    ASSERT_TRUE(s.clock.wait_for_sleeps(1));
    s.station->session()->forget_token();
    ASSERT_TRUE(s.station->session()->store_token("wst-new"));
    // Releases the retry by advancing exactly the recorded wait.
    s.clock.advance(s.clock.sleeps().at(0));
    posting.join();
    const auto sent = s.service.requests(service::chip_read);
    ASSERT_EQ(sent.size(), 2u);
    // The retry still carries the token the post began with.
    EXPECT_EQ(sent[1].header("X-Workstation-Token"), "wst-old");
    EXPECT_EQ(s.station->session()->token(), "wst-new");
    EXPECT_EQ(s.stored_token(), "wst-new");
    const auto status = s.station->status();
    EXPECT_FALSE(status.revoked);
    // Neither the revoked line nor any outcome line is shown.
    EXPECT_EQ(status.last_line, std::nullopt);
}

class UnpairedSinkTest : public SinkTest {
protected:
    UnpairedSinkTest() : SinkTest(std::nullopt) {}
};

TEST_F(UnpairedSinkTest, GoodReadIsNotSent)
{
    read(standard_read());
    EXPECT_EQ(tray_lines(),
              std::vector<std::string>{now_hhmm(s.clock) + ": card inserted, but this computer is not paired"});
    EXPECT_TRUE(s.service.requests().empty());
}

// Workstation::start runs the watcher over the registered smart-card service.
TEST(WorkstationStart, WatchesTheReadersOfTheSmartCardService)
{
    Station s({.stored_token = "wst-1", .auto_advance = false});
    auto pcsc = std::make_shared<testing::FakePcsc>();
    pcsc->add_reader("Reader A");
    // Registers the fake smart-card service with the app, so start watches it instead of a real
    // one.
    s.test.app().manage<platform::Pcsc>(pcsc);
    ASSERT_TRUE(Workstation::start(s.station, s.app()));
    auto card = std::make_shared<testing::FakePcsc::Card>();
    auto eid = std::make_shared<SyntheticEid>(SyntheticEid::standard());
    // The inserted card answers each command as the synthetic standard eID does.
    card->respond = [eid](std::span<const std::uint8_t> apdu) -> platform::PcscResult<testing::FakePcsc::Apdu> {
        return eid->answer(apdu);
    };
    pcsc->insert("Reader A", card);
    ASSERT_TRUE(s.service.wait_for(service::chip_read, 1));
    // The posting thread ends with its line.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!s.station->status().last_line.value_or("").ends_with("recorded on today's session") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(s.station->status().last_line,
              now_hhmm(s.clock) + ": card read: " + full_name() + ", recorded on today's session");
    EXPECT_EQ(s.station->status().readers, 1u);
    // Shuts the fake service before stopping the station.
    pcsc->shut();
    s.station->stop();
}

}  // namespace
}  // namespace zelmar::workstation
