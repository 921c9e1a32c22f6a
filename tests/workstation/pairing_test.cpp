// Pairing, the pairing check, unpairing, revocation and the sign-in reports,
// against the fake service over loopback.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/scoped_env.h"
#include "workstation/station.h"

namespace zelmar::workstation {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Station;
using testing::workstation_lines;
namespace service = testing::service;

// Turns a pairing result into one comparable string, the serialized status on success and the
// error's text otherwise, so a success and each kind of failure are checked with one EXPECT_EQ.
std::string answer_of(const Result<WorkstationStatus>& result)
{
    return result ? serialize_workstation_status(*result) : result.error().text;
}

// The same for a plain Status: "ok" on success, otherwise the error's text.
std::string answer_of(const Status& result)
{
    return result ? "ok" : result.error().text;
}

// A member's cache in the offline cache, so that a wipe shows.
void write_member_cache(offline_cache::OfflineCache& cache)
{
    cache.member_signed_in("A");
    ASSERT_TRUE(cache.write({{"user", {{"id", "A"}}}}));
    // Reading back proves that the write took, so a failing read later in a test can only mean
    // that the cache was wiped.
    ASSERT_TRUE(cache.read());
}

// The status JSON that a successful pairing returns and pushes to the tray and the page: paired,
// auto-pair on, the fake service's id and name, no readers and no printers.
const std::string paired_json = fmt::format(
    R"({{"paired":true,"autoPair":true,"workstationId":"{}","name":"{}","readers":0,"printers":[]}})",
    service::workstation_id, service::workstation_name);

TEST(NormalizePairingCode, KeepsAsciiLettersAndDigitsUpperCased)
{
    struct Case { std::string_view typed, want; };
    // Only ASCII letters and digits survive, upper-cased; a two- or three-byte UTF-8 letter is
    // dropped whole rather than leaving stray bytes, and an empty input stays empty.
    const Case cases[] = {
        {"ab-cd1234", "ABCD1234"},
        {" AB CD 12 34 ", "ABCD1234"},
        {"abcd\xC3\x84" "1234", "ABCD1234"},  // an A with diaeresis is dropped
        {"\xEF\xBC\xA1" "bc", "BC"},          // a full-width A too
        {"", ""},
        {"z9-_.!", "Z9"},
    };
    for (auto [typed, want] : cases)
        EXPECT_EQ(normalize_pairing_code(typed), want) << typed;
}

TEST(Pairing, SendsTheNormalizedCodeWithTheNameAndKeepsTheToken)
{
    testing::ScopedEnv env;
    // The padded value comes out trimmed as "Desk 2" in the body checked below.
    env.set("COMPUTERNAME", "  Desk 2 ");
    Station s;
    // Drops the tray and page calls made while the station was built, so the last check sees only
    // those that pairing made.
    s.recorded.take();
    auto paired = s.station->pair(s.app(), "ab-cd1234");
    EXPECT_EQ(answer_of(paired), paired_json);
    auto sent = s.service.requests(service::pair);
    ASSERT_EQ(sent.size(), 1u);
    // The body is compared as exact text, so its key order and spacing are part of what is
    // checked.
    EXPECT_EQ(sent[0].body, R"({"computer_name":"Desk 2","pairing_code":"ABCD1234"})");
    EXPECT_EQ(s.stored_token(), std::string(service::token));
    EXPECT_EQ(s.station->session()->token(), std::string(service::token));
    // The token lands both in the credential store and in the live session, and the store was
    // readied exactly once.
    EXPECT_EQ(s.credentials->prepare_writes, 1);
    EXPECT_EQ(workstation_lines(), std::vector<std::string>{"paired"});
    // The tray gets the new status first, then the page; the two dashes fill the tray call's line
    // and revoked-flag slots.
    EXPECT_EQ(s.recorded.take(), (std::vector<std::string>{"tray " + paired_json + " - -", "page " + paired_json}));

    // Paired: a second pairing asks nothing, whatever the code.
    EXPECT_EQ(answer_of(s.station->pair(s.app(), "ABCD1234")), "already_paired");
    // Even a code that would fail normalization gets already_paired, and the request count stays
    // at one, so the paired check comes before both the code check and any request.
    EXPECT_EQ(answer_of(s.station->pair(s.app(), "x")), "already_paired");
    EXPECT_EQ(s.service.requests(service::pair).size(), 1u);
}

TEST(Pairing, WithoutAComputerNameVariableTheHostNameGoes)
{
    testing::ScopedEnv env;
    // A value of blanks only counts as no value, so the name sent is whatever read_computer_name
    // gives, or JSON null when it gives nothing.
    env.set("COMPUTERNAME", "   ");
    Station s;
    ASSERT_TRUE(s.station->pair(s.app(), "ABCD1234"));
    auto body = nlohmann::json::parse(s.service.requests(service::pair).at(0).body);
    EXPECT_EQ(body["computer_name"], read_computer_name() ? nlohmann::json(*read_computer_name()) : nlohmann::json());
}

// The service's answer to a pairing, with the token as the JSON text given.
Answer pair_answer(std::string_view token_json)
{
    // token_json is spliced in unquoted, so each case passes its own quotes; this lets the empty
    // string, escapes and a non-string body all be tried while the rest of the answer stays valid.
    return Answer::json(fmt::format(R"({{"token":{},"workstation":{{"id":"{}","name":"{}","scopes":["printing"]}}}})", token_json,
                                    service::workstation_id, service::workstation_name));
}

TEST(Pairing, FailuresAnswerTheServiceDetailOrPairingFailed)
{
    // A token that could never go out in a header is not kept.
    const std::string cannot_send = "pairing failed: the service's token cannot be sent: ";
    // 2^20 'a' characters in quotes: valid JSON that only the length check rejects.
    const std::string megabyte_token = "\"" + std::string(1 << 20, 'a') + "\"";
    const std::string not_visible = "it holds a character that is not visible ASCII";
    struct Case { std::string_view typed; std::optional<Answer> answer; std::string_view want; std::string logged; };
    // The first three codes normalize to six, nine and seven characters and fail locally with no
    // request and no log line; a string detail is passed through as the answer, a list detail is
    // not; any space, line break, NUL or other control character in the token is refused as not
    // visible ASCII.
    const Case cases[] = {
        {"abc-123", std::nullopt, "invalid_code", ""},
        {"ABCD12345", std::nullopt, "invalid_code", ""},
        {"abcd\xC3\x84" "123", std::nullopt, "invalid_code", ""},
        {"ABCD1234", Answer::json(R"({"detail":"code_expired"})", 400), "code_expired", "pairing failed: HTTP 400 code_expired"},
        {"ABCD1234", Answer::json(R"({"detail":["x"]})", 400), "pairing_failed", "pairing failed: HTTP 400"},
        {"ABCD1234", 503, "pairing_failed", "pairing failed: HTTP 503"},
        {"ABCD1234", Answer::json(R"({"token":"t"})"), "pairing_failed",
         "pairing failed: no answer: error decoding response body"},
        {"ABCD1234", pair_answer(R"("wst-1\r\nX-Forged: 1")"), "pairing_failed", cannot_send + not_visible},
        {"ABCD1234", pair_answer(R"("wst-1\n")"), "pairing_failed", cannot_send + not_visible},
        {"ABCD1234", pair_answer(R"("wst\u00001")"), "pairing_failed", cannot_send + not_visible},
        {"ABCD1234", pair_answer(megabyte_token), "pairing_failed", cannot_send + "it is too long"},
        {"ABCD1234", pair_answer(R"("")"), "pairing_failed", cannot_send + "it is empty"},
        {"ABCD1234", pair_answer(R"("  ")"), "pairing_failed", cannot_send + not_visible},
        {"ABCD1234", pair_answer(R"("wst-1 ")"), "pairing_failed", cannot_send + not_visible},
        {"ABCD1234", pair_answer(R"("wst\u00071")"), "pairing_failed", cannot_send + not_visible},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        // A fresh station for each case, so no token, status or log line carries over.
        Station s;
        s.recorded.take();
        // Only cases that reach the service script an answer; for the others the count below must
        // stay at zero.
        if (c.answer)
            s.service.script(service::pair, {*c.answer});
        EXPECT_EQ(answer_of(s.station->pair(s.app(), c.typed)), c.want);
        EXPECT_EQ(s.service.requests(service::pair).size(), c.answer ? 1u : 0u);
        EXPECT_EQ(workstation_lines(), c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
        // Whatever failed, nothing is kept: no paired status, no stored token and no tray or page
        // update.
        EXPECT_FALSE(s.station->status().paired);
        EXPECT_FALSE(s.stored_token());
        EXPECT_TRUE(s.recorded.take().empty());
    }
    // The service cannot be reached at all.
    Station s;
    // A second workstation over the same credential store, pointed at loopback port 1, where the
    // request cannot connect.
    auto unreachable = Workstation::create("http://127.0.0.1:1", true, {.credentials = s.credentials});
    ASSERT_TRUE(unreachable);
    // The store is empty here, so the station starts unpaired like s.
    ASSERT_TRUE((*unreachable)->load_token());
    EXPECT_EQ(answer_of((*unreachable)->pair(s.app(), "ABCD1234")), "pairing_failed");
}

TEST(Pairing, AStoreThatCannotTakeTheTokenStopsThePairingBeforeTheService)
{
    const std::string refused = "the keyring was not created: the prompt was dismissed";
    struct Case {
        std::string_view name;
        std::optional<std::string> stored_token;
        std::string_view typed;
        std::string_view want;
        int prepare_writes;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"store not ready", std::nullopt, "ABCD1234", refused, 1, {"pairing not started: " + refused}},
        // The checks that need no store come first and ask it nothing.
        {"a bad code", std::nullopt, "ABC", "invalid_code", 0, {}},
        {"paired already", "wst-1", "ABCD1234", "already_paired", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Station s({.stored_token = c.stored_token});
        // Every case makes the store refuse to get ready, so only a case that reaches that step
        // can see the refusal.
        s.credentials->prepare_write_error = refused;
        // Sampled after setup, so storing a case's initial token does not count as a set made by
        // pair.
        const int sets = s.credentials->sets;
        EXPECT_EQ(answer_of(s.station->pair(s.app(), c.typed)), c.want);
        // Only the case that gets past the code and paired checks readies the store, once; the
        // refusal text comes back unchanged and no request goes out.
        EXPECT_EQ(s.credentials->prepare_writes, c.prepare_writes);
        EXPECT_TRUE(s.service.requests().empty());
        EXPECT_EQ(s.credentials->sets, sets);
        EXPECT_EQ(s.station->status().paired, c.stored_token.has_value());
        EXPECT_EQ(workstation_lines(), c.logged);
        EXPECT_TRUE(s.recorded.take().empty());
    }
}

TEST(Pairing, ATokenTheStoreRefusesIsRevokedAtTheServiceAndNothingIsKept)
{
    // The store accepts the readying but refuses the write itself, after the service has already
    // issued the token.
    const std::string not_kept = "pairing not kept: the token was not stored (the keyring is locked); ";
    struct Case { std::string_view name; Answer revoke_answer; std::string logged; };
    const Case cases[] = {
        {"revoked", Answer(204), not_kept + "revoked in Zelmar"},
        {"service gone meanwhile", Answer(503), not_kept + "revoking in Zelmar failed (HTTP 503)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Station s;
        s.credentials->set_error = "the keyring is locked";
        s.service.script(service::revoke_workstation, {c.revoke_answer});
        s.test.saves.clear();
        // The store's own error is the answer, whether or not the revocation below reaches the
        // service.
        EXPECT_EQ(answer_of(s.station->pair(s.app(), "ABCD1234")), "the keyring is locked");
        EXPECT_EQ(s.service.requests(service::pair).size(), 1u);
        auto revokes = s.service.requests(service::revoke_workstation);
        ASSERT_EQ(revokes.size(), 1u);
        // The revocation carries the token it revokes, since nothing was stored to send instead.
        EXPECT_EQ(revokes[0].header("x-workstation-token"), std::string(service::token));
        // Exactly two requests: the pairing and its revocation.
        EXPECT_EQ(s.service.requests().size(), 2u);
        EXPECT_FALSE(s.station->session()->token());
        EXPECT_FALSE(s.stored_token());
        EXPECT_FALSE(s.station->status().paired);
        // Auto-pair stays on and no settings are saved, unlike after an unpair or a 401, so a
        // refused store does not decline pairing.
        EXPECT_TRUE(s.station->status().auto_pair);
        EXPECT_TRUE(s.test.saves.empty());
        EXPECT_EQ(workstation_lines(), std::vector<std::string>{c.logged});
        EXPECT_TRUE(s.recorded.take().empty());

        // Once the store takes it, the next pairing is kept.
        s.credentials->set_error.reset();
        EXPECT_EQ(answer_of(s.station->pair(s.app(), "ABCD1234")), paired_json);
        EXPECT_EQ(s.stored_token(), std::string(service::token));
    }
}

TEST(PairingCheck, RefreshesTheNameAndLeavesTheStatusOnAFailure)
{
    Station s({.stored_token = "wst-1"});
    // Three answers, one per check in order: a success with no name and no scopes, a 503, and a
    // 403 with a detail.
    s.service.script(service::workstation_self,
                     {Answer::json(R"({"id":"ws-9","name":null,"scopes":[]})"), 503, Answer::json(R"({"detail":"x"})", 403)});
    s.station->check_pairing(s.app());
    auto status = s.station->status();
    EXPECT_TRUE(status.paired);
    EXPECT_EQ(status.workstation_id, "ws-9");
    // The null name from the service replaces the fake's name, so a check refreshes the name
    // rather than keeping the old one.
    EXPECT_EQ(status.name, std::nullopt);
    EXPECT_EQ(s.service.requests(service::workstation_self).at(0).header("x-workstation-token"), "wst-1");
    s.station->check_pairing(s.app());
    s.station->check_pairing(s.app());
    // Both failures leave the status equal to the snapshot from the first check and are only
    // logged, the 403 with its detail appended.
    EXPECT_EQ(s.station->status(), status);
    EXPECT_EQ(workstation_lines(), (std::vector<std::string>{"pairing check failed: HTTP 503", "pairing check failed: HTTP 403 x"}));

    Station unpaired;
    unpaired.station->check_pairing(unpaired.app());
    // Without a token no check is sent.
    EXPECT_TRUE(unpaired.service.requests().empty());
}

TEST(PairingCheck, A401RevokesForgetsTheTokenWipesTheCacheAndDeclinesPairing)
{
    Station s({.stored_token = "wst-1"});
    write_member_cache(*s.cache);
    // Setup saves are cleared so the single save below is the one that the 401 made.
    s.test.saves.clear();
    s.recorded.take();
    s.service.script(service::workstation_self, {401});
    s.station->check_pairing(s.app());
    auto status = s.station->status();
    EXPECT_FALSE(status.paired);
    EXPECT_TRUE(status.revoked);
    EXPECT_FALSE(status.auto_pair);
    EXPECT_FALSE(s.stored_token());
    EXPECT_FALSE(s.cache->read());
    ASSERT_EQ(s.test.saves.size(), 1u);
    // A 401 declines auto-pair in the saved settings as well as in the status, so the computer
    // does not pair again on its own.
    EXPECT_TRUE(s.test.saves[0].workstation_declined);
    EXPECT_EQ(workstation_lines(), std::vector<std::string>{"this workstation was revoked in Zelmar"});
    auto calls = s.recorded.take();
    ASSERT_FALSE(calls.empty());
    // The last page update shows the unpaired, auto-pair-off status.
    EXPECT_EQ(calls.back(),
              R"(page {"paired":false,"autoPair":false,"workstationId":null,"name":null,"readers":0,"printers":[]})");
    // Nothing is sent to the service about it.
    EXPECT_EQ(s.service.requests().size(), 1u);
}

TEST(PairingCheck, AStale401DoesNotUndoANewerPairing)
{
    Station s({.stored_token = "wst-old"});
    // A request went out with the old token; before its 401 came back, the
    // computer was unpaired and paired again.
    s.station->session()->forget_token();
    // The session now holds wst-new as if the computer had been unpaired and paired again.
    ASSERT_TRUE(s.station->session()->store_token("wst-new"));
    // on_revoked is given the token the failing request carried; it does nothing while that token
    // is not the current one.
    s.station->on_revoked(s.app(), "wst-old");
    EXPECT_EQ(s.station->session()->token(), "wst-new");
    EXPECT_EQ(s.stored_token(), "wst-new");
    EXPECT_FALSE(s.station->status().revoked);
    EXPECT_TRUE(workstation_lines().empty());
    // With the current token, the same call revokes: the stored token goes and the status turns
    // revoked.
    s.station->on_revoked(s.app(), "wst-new");
    EXPECT_FALSE(s.stored_token());
    EXPECT_TRUE(s.station->status().revoked);
}

TEST(PairingCheck, RunsAtOnceAndThenHourlyWhateverTheOutcome)
{
    // With auto_advance off, every sleep blocks until the test moves the clock.
    Station s({.stored_token = "wst-1", .auto_advance = false});
    s.service.script(service::workstation_self, {503});
    ASSERT_TRUE(Workstation::start(s.station, s.app()));
    // The printing workers wait on the same clock: only the hourly waits count here.
    ASSERT_TRUE(s.service.wait_for(service::workstation_self, 1));
    // Waits until one 3600 s sleep has begun, which means the first check has finished and the
    // hourly wait is running.
    ASSERT_TRUE(s.clock.wait_for_sleeps_of(3600s, 1));
    // An hour less a second later, the wait goes on.
    s.clock.advance(3599s);
    // At 3599 s the hourly sleep is still the only one and no second check has gone.
    EXPECT_EQ(s.clock.sleeps_of(3600s), 1u);
    EXPECT_EQ(s.service.requests(service::workstation_self).size(), 1u);
    // The last second releases it; the second check takes the fake's default answer, sets the id,
    // and a new hourly sleep starts although the first check failed.
    s.clock.advance(1s);
    ASSERT_TRUE(s.service.wait_for(service::workstation_self, 2));
    ASSERT_TRUE(s.clock.wait_for_sleeps_of(3600s, 2));
    EXPECT_EQ(s.station->status().workstation_id, std::string(service::workstation_id));
    EXPECT_EQ(workstation_lines(), std::vector<std::string>{"pairing check failed: HTTP 503"});
    s.station->stop();
    // After stop no third check goes out.
    EXPECT_EQ(s.service.requests(service::workstation_self).size(), 2u);
}

TEST(Unpair, ForgetsEverythingEvenWhenTheServiceIsNotTold)
{
    struct Case { std::string_view name; std::optional<std::string> token; std::optional<Answer> answer; std::vector<std::string> logged; };
    const Case cases[] = {
        {"told", "wst-1", Answer(204), {}},
        {"not reached", "wst-1", Answer(503), {"revoking in Zelmar failed (HTTP 503); forgetting the token here"}},
        {"not paired", std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Station s({.stored_token = c.token});
        // An id and a name are set so the status below proves that unpair clears them.
        s.station->publish_status([](WorkstationStatus& st) {
            st.workstation_id = "ws-1";
            st.name = "Desk";
        });
        write_member_cache(*s.cache);
        if (c.answer)
            s.service.script(service::revoke_workstation, {*c.answer});
        s.test.saves.clear();
        // Drains the log lines made during setup.
        workstation_lines();
        s.station->unpair(s.app());
        auto revokes = s.service.requests(service::revoke_workstation);
        // A revocation goes out only when a token was stored, and it carries that token.
        ASSERT_EQ(revokes.size(), c.token ? 1u : 0u);
        if (c.token) {
            EXPECT_EQ(revokes[0].header("x-workstation-token"), *c.token);
        }
        auto status = s.station->status();
        EXPECT_EQ(serialize_workstation_status(status),
                  R"({"paired":false,"autoPair":false,"workstationId":null,"name":null,"readers":0,"printers":[]})");
        // An unpair is not a revocation, so the revoked flag stays down.
        EXPECT_FALSE(status.revoked);
        EXPECT_FALSE(s.stored_token());
        EXPECT_FALSE(s.cache->read());
        ASSERT_EQ(s.test.saves.size(), 1u);
        // Auto-pair is declined in exactly one save, also when nothing was paired.
        EXPECT_TRUE(s.test.saves[0].workstation_declined);
        EXPECT_EQ(workstation_lines(), c.logged);
    }
}

TEST(SetAutoPair, AFailedSaveIsLoggedAndTheStatusStillChanges)
{
    Station s({.auto_pair = false});
    // Makes every settings save fail with this text.
    s.test.save_failure = "No space left on device";
    s.station->set_auto_pair(s.app(), true);
    // The status changes in memory even though it was not saved; the failure is only logged.
    EXPECT_TRUE(s.station->status().auto_pair);
    EXPECT_FALSE(s.test.settings_state->snapshot().workstation_declined);
    EXPECT_EQ(workstation_lines(), std::vector<std::string>{"settings not saved: No space left on device"});
}

TEST(SignedIn, ReportsTheMemberByTheScheduleOnAPairedComputer)
{
    struct Case {
        std::string_view name;
        std::optional<std::string> access_token;
        std::vector<Answer> answers;
        std::string_view want;
        std::size_t sends;
        std::vector<Clock::Duration> sleeps;
        std::vector<std::string> logged;
    };
    // 5xx answers are retried with waits doubling from 1 s and held at 30 s: four 503s wait
    // 1+2+4+8 s, and 14 straight 502s make 13 waits before the answer is offline; a 400 is not
    // retried and gives its detail, or offline without one.
    const Case cases[] = {
        {"set", "member-jwt", {204}, "ok", 1, {}, {"signed-in member set"}},
        {"cleared", std::nullopt, {204}, "ok", 1, {}, {"signed-in member cleared"}},
        {"503 four times", "m", {503, 503, 503, 503, 204}, "ok", 5, {1s, 2s, 4s, 8s}, {"signed-in member set"}},
        {"400 with a detail", "m", {Answer::json(R"({"detail":"token_expired"})", 400)}, "token_expired", 1, {},
         {"signed-in member not set: HTTP 400 token_expired"}},
        {"400", "m", {400}, "offline", 1, {}, {"signed-in member not set: HTTP 400"}},
        {"down throughout", "m", std::vector<Answer>(14, Answer(502)), "offline", 14,
         {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s, 30s, 30s, 30s, 30s}, {"signed-in member not set: HTTP 502"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Station s({.stored_token = "wst-1"});
        s.service.script(service::signed_in, c.answers);
        EXPECT_EQ(answer_of(s.station->set_signed_in(s.app(), c.access_token)), c.want);
        auto sent = s.service.requests(service::signed_in);
        ASSERT_EQ(sent.size(), c.sends);
        EXPECT_EQ(sent[0].header("x-workstation-token"), "wst-1");
        // A cleared member is sent as an explicit null token, not as an empty body.
        EXPECT_EQ(sent[0].body, c.access_token ? fmt::format(R"({{"access_token":"{}"}})", *c.access_token)
                                               : R"({"access_token":null})");
        EXPECT_EQ(s.clock.sleeps(), c.sleeps);
        EXPECT_EQ(workstation_lines(), c.logged);
    }
}

TEST(SignedIn, NothingIsSentUnpairedAndA401Revokes)
{
    Station unpaired;
    // Unpaired, the report answers ok without sending anything.
    EXPECT_EQ(answer_of(unpaired.station->set_signed_in(unpaired.app(), std::string("m"))), "ok");
    EXPECT_TRUE(unpaired.service.requests().empty());

    Station s({.stored_token = "wst-1"});
    s.service.script(service::signed_in, {401});
    // A 401 gives the answer revoked and revokes the workstation as the pairing check does.
    EXPECT_EQ(answer_of(s.station->set_signed_in(s.app(), std::string("m"))), "revoked");
    EXPECT_TRUE(s.station->status().revoked);
    EXPECT_FALSE(s.stored_token());
    EXPECT_EQ(workstation_lines(), std::vector<std::string>{"this workstation was revoked in Zelmar"});
}

}  // namespace
}  // namespace zelmar::workstation
