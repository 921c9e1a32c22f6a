/*
 * Tests a `Workstation` built from an API address and options: a credential store, an HTTP client,
 * hooks, a clock and an answer wait. Creation never touches the store; `load_token` reads the
 * token stored under the credential service and the API address, checks it, and only then sets
 * `paired` and writes the "workstation API …, paired: …" line. `pair` and `set_signed_in` depend
 * on that read, waiting for it or failing while it is still unanswered. `publish_status` calls the
 * tray hook and then the page hook only when the shown status changed, and holds no lock while
 * they run. `Station` bundles a fake service, a store, recorded hooks and the created station.
 */
#include "workstation/workstation.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_http_client.h"
#include "fakes/hanging_credential_store.h"
#include "workstation/station.h"

namespace zelmar::workstation {
namespace {

using testing::Station;

// Both `auto_pair` values are tried; only `autoPair` in the JSON follows it, while every other
// member stays null, zero or empty.
TEST(Workstation, AFreshInstallationIsNotPaired)
{
    for (bool auto_pair : {true, false}) {
        SCOPED_TRACE(auto_pair);
        Station s({.auto_pair = auto_pair});
        EXPECT_EQ(serialize_workstation_status(s.station->status()),
                  fmt::format(R"({{"paired":false,"autoPair":{},"workstationId":null,"name":null,"readers":0,"printers":[]}})",
                              auto_pair));
        EXPECT_EQ(s.created_lines,
                  std::vector<std::string>{fmt::format("workstation API {}, paired: false", s.service.base())});
    }
}

// `Station` stores the token with its fake service's base as the account, so the lookup key is the
// API address itself.
TEST(Workstation, TheTokenIsKeptPerApiAddress)
{
    {
        Station s({.stored_token = "wst-1"});
        EXPECT_TRUE(s.station->status().paired);
        EXPECT_EQ(s.station->session()->token(), "wst-1");
        EXPECT_EQ(s.station->session()->account(), s.service.base());
        EXPECT_EQ(s.created_lines,
                  std::vector<std::string>{fmt::format("workstation API {}, paired: true", s.service.base())});
    }
    // A token stored for another address is not this address's pairing.
    auto credentials = std::make_shared<testing::FakeCredentialStore>();
    ASSERT_TRUE(credentials->set(platform::credential_service, "https://other.zelmar.be", "wst-other"));
    auto http = std::make_shared<testing::FakeHttpClient>();
    auto station = Workstation::create("https://api.zelmar.be", true, {.credentials = credentials, .http = http});
    ASSERT_TRUE(station);
    // `load_token` returns true because the store answered, even though nothing was found for this
    // address; true means the read worked, not that a token exists.
    EXPECT_TRUE((*station)->load_token());
    EXPECT_FALSE((*station)->status().paired);
    EXPECT_EQ((*station)->session()->token(), std::nullopt);
}

// A failing read gives `false` from `load_token` and not paired, while a hanging store must not
// block creation.
TEST(Workstation, AStoreThatFailsOrHangsMeansNotPairedAndTheStartNeverWaitsForIt)
{
    auto http = std::make_shared<testing::FakeHttpClient>();
    {
        auto failing = std::make_shared<testing::FakeCredentialStore>();
        failing->get_error = "the keyring is locked";
        // `take()` empties the recording logger so only this creation's lines are compared.
        testing::recording_logger().take();
        auto station = Workstation::create("https://api.zelmar.be", true, {.credentials = failing, .http = http});
        ASSERT_TRUE(station);
        EXPECT_FALSE((*station)->load_token());
        EXPECT_FALSE((*station)->status().paired);
        // The failure reason comes before the "paired" line, so that line is written after the
        // read and reports its outcome.
        EXPECT_EQ(testing::workstation_lines(),
                  (std::vector<std::string>{"workstation token not read: the keyring is locked",
                                            "workstation API https://api.zelmar.be, paired: false"}));
        // A later read that fails again logs nothing more.
        EXPECT_FALSE((*station)->load_token());
        // The second identical failure is not logged again.
        EXPECT_TRUE(testing::workstation_lines().empty());
    }
    // Creation does not ask the store at all: the read is the start's
    // threads' work, however long the store keeps it waiting.
    auto hanging = std::make_shared<testing::HangingStore>();
    auto station = Workstation::create("https://api.zelmar.be", true, {.credentials = hanging, .http = http});
    ASSERT_TRUE(station);
    // `gets` stays 0 and `token_known` is false: creation made no read, so the state is "not
    // known" rather than "no token".
    EXPECT_EQ(hanging->gets, 0);
    EXPECT_FALSE((*station)->status().paired);
    EXPECT_FALSE((*station)->session()->token_known());
}

// `ignored` holds the expected log reason, or nullopt when the stored token is accepted. Exactly
// `max_token_length` passes and one more character fails, every visible ASCII punctuation mark
// passes, and control bytes, blanks, DEL and non-ASCII bytes all fail.
TEST(Workstation, AStoredTokenThatCannotBeSentCountsAsNone)
{
    const std::string not_visible = "it holds a character that is not visible ASCII";
    struct Case {
        std::string stored;
        std::optional<std::string> ignored;  // the reason logged
    };
    const Case cases[] = {
        {"wst-1", std::nullopt},
        {std::string(max_token_length, 'a'), std::nullopt},
        {std::string(max_token_length + 1, 'a'), "it is too long"},
        {"!#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~", std::nullopt},
        {"wst-1\r\nX-Forged: 1", not_visible},
        {"wst-1\n", not_visible},
        {std::string("wst\0" "1", 5), not_visible},
        // A peer strips blanks at the ends and reads another token; one of
        // blanks only makes the HTTP layer drop the header.
        {"   ", not_visible},
        {" wst-1", not_visible},
        {"wst-1 ", not_visible},
        {"wst 1", not_visible},
        {"wst\t1", not_visible},
        {"wst\x7f" "1", not_visible},
        {"wst-\xc3\xa9", not_visible},
        {"", "it is empty"},
    };
    for (const auto& c : cases) {
        // Only the first 20 characters go into the trace, which keeps the long length cases
        // readable.
        SCOPED_TRACE(c.stored.substr(0, 20));
        Station s({.stored_token = c.stored});
        // `paired` is exactly the opposite of having a reason: an ignored token leaves the station
        // unpaired.
        EXPECT_EQ(s.station->status().paired, !c.ignored);
        EXPECT_EQ(s.created_lines, std::vector<std::string>{fmt::format("workstation API {}, paired: {}",
                                                                        s.service.base(), !c.ignored)});
        if (!c.ignored)
            continue;
        // Counted as none, it is replaced by the next pairing.
        auto paired = s.station->pair(s.app(), "ABCD1234");
        ASSERT_TRUE(paired) << paired.error().text;
        EXPECT_EQ(s.stored_token(), std::string(testing::service::token));
    }
    // The reason goes to the log, without the token.
    auto credentials = std::make_shared<testing::FakeCredentialStore>();
    // The CR LF makes this token invalid, so its reason is logged, and the check below makes sure
    // no record contains "wst-secret".
    ASSERT_TRUE(credentials->set(platform::credential_service, "https://api.zelmar.be", "wst-secret\r\n"));
    testing::recording_logger().take();
    auto station = Workstation::create("https://api.zelmar.be", true,
                                       {.credentials = credentials, .http = std::make_shared<testing::FakeHttpClient>()});
    ASSERT_TRUE(station);
    EXPECT_TRUE((*station)->load_token());
    EXPECT_FALSE((*station)->status().paired);
    bool logged = false;
    for (const auto& record : testing::recording_logger().take()) {
        EXPECT_EQ(record.message.find("wst-secret"), std::string::npos) << record.message;
        // One exact match among all records is enough; every record is still checked for the
        // secret.
        logged = logged || record.message == "stored workstation token ignored: " + not_visible;
    }
    EXPECT_TRUE(logged);
}

// `HangingStore` blocks each get until `open()`. With `answer_wait` at 50 ms, the `pair` and
// `set_signed_in` calls below return `not_answered_yet_text` while the read still hangs.
TEST(Workstation, ATokenNotKnownYetIsWaitedForAndNothingIsPairedOverIt)
{
    testing::FakeService service;
    testing::RecordedHooks recorded;
    auto hanging = std::make_shared<testing::HangingStore>();
    hanging->put(platform::credential_service, service.base(), "wst-1");
    testing::recording_logger().take();
    auto made = Workstation::create(service.base(), true,
                                    {.credentials = hanging,
                                     .hooks = recorded.hooks(),
                                     .answer_wait = std::chrono::milliseconds(50)});
    ASSERT_TRUE(made);
    auto station = *made;
    std::atomic<bool> loaded = false;
    // The read runs on its own thread because it blocks in the store. `loaded` is atomic because
    // it is written there and read here after `join`.
    std::jthread reads([&] { loaded = station->load_token(); });
    EXPECT_FALSE(station->status().paired);

    // A pairing meanwhile could make a token over the stored one: it waits
    // for the read, then is refused, and the service is not asked; the
    // store was told that the user asked.
    const framework::AppHandle app;
    auto paired = station->pair(app, "ABCD1234");
    ASSERT_FALSE(paired);
    EXPECT_EQ(paired.error().text, platform::not_answered_yet_text);
    EXPECT_TRUE(service.requests(testing::service::pair).empty());
    // Even the refused pairing told the store once that the user asked.
    EXPECT_EQ(hanging->user_requests, 1);
    // So is a sign-in report, which needs the token.
    auto reported = station->set_signed_in(app, "member-token");
    ASSERT_FALSE(reported);
    EXPECT_EQ(reported.error().text, platform::not_answered_yet_text);
    // No hook has run yet: while the token is unknown, nothing was published.
    EXPECT_TRUE(recorded.take().empty());

    // The store answers as late as it likes, and its answer is taken.
    hanging->open();
    reads.join();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(hanging->gets, 1);
    EXPECT_EQ(station->session()->token(), "wst-1");
    EXPECT_TRUE(station->status().paired);
    const std::string paired_json =
        R"({"paired":true,"autoPair":true,"workstationId":null,"name":null,"readers":0,"printers":[]})";
    // The tray line ends in "- -", meaning no last line and not revoked; the tray hook runs before
    // the page hook.
    EXPECT_EQ(recorded.take(), (std::vector<std::string>{"tray " + paired_json + " - -", "page " + paired_json}));
    EXPECT_EQ(testing::workstation_lines(),
              (std::vector<std::string>{fmt::format("workstation API {}, paired: true", service.base())}));
    // The station is now paired, so pairing again is refused with "already_paired".
    EXPECT_EQ(station->pair(app, "ABCD1234").error().text, "already_paired");
    EXPECT_TRUE(station->load_token());
    // A second `load_token` returns true without another get, so the first answer is kept.
    EXPECT_EQ(hanging->gets, 1);
}

TEST(Workstation, APairingWaitsForTheReadThatIsDue)
{
    // A page's pairing before the start's read answered: it gets the read's
    // answer, not "not known yet".
    testing::Station s({.stored_token = "wst-1"});
    // A second station on the same store shares the stored "wst-1", but its own read is still due.
    auto made = Workstation::create(s.service.base(), true, {.credentials = s.credentials, .clock = &s.clock});
    ASSERT_TRUE(made);
    auto station = *made;
    // The 20 ms sleep makes the pairing below start before the read, so the pairing has to wait
    // for the read's answer.
    std::jthread reads([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        station->load_token();
    });
    EXPECT_EQ(station->pair(s.app(), "ABCD1234").error().text, "already_paired");
}

// `last_line` and `revoked` are not in the JSON. The members come in a fixed order, a missing name
// is `null`, and quotes inside printer names are escaped.
TEST(WorkstationStatus, TheJsonHasItsMembersInOrderAndLeavesTheLineAndRevocationOut)
{
    WorkstationStatus status{.paired = true,
                             .auto_pair = false,
                             .workstation_id = "ws-1",
                             .name = std::nullopt,
                             .readers = 2,
                             .printers = {"Zebra ZD421 (USB)", "Brother \"HL\""},
                             .last_line = "09:15: printed",
                             .revoked = true};
    EXPECT_EQ(serialize_workstation_status(status),
              R"json({"paired":true,"autoPair":false,"workstationId":"ws-1","name":null,"readers":2,)json"
              R"json("printers":["Zebra ZD421 (USB)","Brother \"HL\""]})json");
}

// Each step makes one change and then takes the hook records; an empty `want` means no hook ran.
// Printers are compared in order, so reordering them counts as a change, and clearing a revocation
// that is not set publishes nothing.
TEST(PublishStatus, TellsTheTrayThenThePagesOnlyWhenSomethingChanged)
{
    Station s;
    auto& station = *s.station;
    // `base` is the JSON prefix that every step shares, because pairing and the ID never change
    // here.
    const std::string base = R"({"paired":false,"autoPair":true,"workstationId":null,"name":null,)";
    struct Step { std::string_view name; std::function<void()> change; std::vector<std::string> want; };
    const Step steps[] = {
        {"a new line", [&] { station.set_last_line("09:15: card read: Anne, recorded on today's session"); },
         {"tray " + base + R"("readers":0,"printers":[]} 09:15: card read: Anne, recorded on today's session -)",
          "page " + base + R"("readers":0,"printers":[]})"}},
        {"the same line", [&] { station.set_last_line("09:15: card read: Anne, recorded on today's session"); }, {}},
        {"a reader", [&] { station.set_reader_count(1); },
         {"tray " + base + R"("readers":1,"printers":[]} 09:15: card read: Anne, recorded on today's session -)",
          "page " + base + R"("readers":1,"printers":[]})"}},
        {"the same count", [&] { station.set_reader_count(1); }, {}},
        {"printers",
         [&] { station.publish_status([](WorkstationStatus& st) { st.printers = {"A", "B"}; }); },
         {"tray " + base + R"("readers":1,"printers":["A","B"]} 09:15: card read: Anne, recorded on today's session -)",
          "page " + base + R"("readers":1,"printers":["A","B"]})"}},
        {"the same printers",
         [&] { station.publish_status([](WorkstationStatus& st) { st.printers = {"A", "B"}; }); }, {}},
        {"the printers in another order",
         [&] { station.publish_status([](WorkstationStatus& st) { st.printers = {"B", "A"}; }); },
         {"tray " + base + R"("readers":1,"printers":["B","A"]} 09:15: card read: Anne, recorded on today's session -)",
          "page " + base + R"("readers":1,"printers":["B","A"]})"}},
        {"clearing a revocation not shown", [&] { station.clear_revoked(); }, {}},
        {"a revocation",
         [&] { station.publish_status([](WorkstationStatus& st) { st.revoked = true; }); },
         {"tray " + base + R"("readers":1,"printers":["B","A"]} 09:15: card read: Anne, recorded on today's session revoked)",
          "page " + base + R"("readers":1,"printers":["B","A"]})"}},
        {"clearing it", [&] { station.clear_revoked(); },
         {"tray " + base + R"("readers":1,"printers":["B","A"]} 09:15: card read: Anne, recorded on today's session -)",
          "page " + base + R"("readers":1,"printers":["B","A"]})"}},
    };
    // This drops the records from the `Station` creation, so the first step sees only its own.
    s.recorded.take();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        EXPECT_EQ(s.recorded.take(), step.want);
    }
}

// The tray hook calls `status()` again; if `publish_status` held its lock while the hooks ran,
// this call would deadlock.
TEST(PublishStatus, HoldsNoLockWhileTheHooksRun)
{
    // A hook that reads the status, as the tray does, must not deadlock.
    auto http = std::make_shared<testing::FakeHttpClient>();
    std::shared_ptr<Workstation> station;
    std::vector<std::string> seen;
    auto made = Workstation::create(
        "https://api.zelmar.be", true,
        {.credentials = std::make_shared<testing::FakeCredentialStore>(),
         .hooks = {.refresh_tray = [&](const WorkstationStatus&) { seen.push_back(*station->status().last_line); },
                   .emit_event = {}},
         .http = http});
    ASSERT_TRUE(made);
    // `station` is set before `set_last_line`, the first call that runs the hook, because the hook
    // dereferences it.
    station = *made;
    station->set_last_line("a");
    EXPECT_EQ(seen, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace zelmar::workstation
