#include "workstation/workstation.h"

#include <gtest/gtest.h>

#include "fakes/fake_http_client.h"
#include "fakes/hanging_credential_store.h"
#include "workstation/station.h"

namespace zelmar::workstation {
namespace {

using testing::Station;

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
    EXPECT_FALSE((*station)->status().paired);
    EXPECT_EQ((*station)->session()->token(), std::nullopt);
}

TEST(Workstation, AStoreThatFailsOrHangsMeansNotPairedWithoutHoldingUpTheStart)
{
    auto http = std::make_shared<testing::FakeHttpClient>();
    {
        auto failing = std::make_shared<testing::FakeCredentialStore>();
        failing->get_error = "the keyring is locked";
        testing::recording_logger().take();
        auto station = Workstation::create("https://api.zelmar.be", true, {.credentials = failing, .http = http});
        ASSERT_TRUE(station);
        EXPECT_FALSE((*station)->status().paired);
        EXPECT_EQ(testing::workstation_lines(),
                  (std::vector<std::string>{"workstation token not read: the keyring is locked",
                                            "workstation API https://api.zelmar.be, paired: false"}));
    }
    auto hanging = std::make_shared<testing::HangingStore>();
    testing::recording_logger().take();
    const auto started = std::chrono::steady_clock::now();
    auto station = Workstation::create("https://api.zelmar.be", true,
                                       {.credentials = hanging, .http = http, .token_read_limit = std::chrono::milliseconds(100)});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_TRUE(station);
    EXPECT_FALSE((*station)->status().paired);
    EXPECT_EQ(testing::workstation_lines(),
              (std::vector<std::string>{"workstation token not read: the credential store did not answer within 1 s",
                                        "workstation API https://api.zelmar.be, paired: false"}));
    hanging->open();
}

TEST(Workstation, AStoredTokenThatCannotBeSentCountsAsNone)
{
    struct Case {
        std::string stored;
        std::optional<std::string> ignored;  // the reason logged
    };
    const Case cases[] = {
        {"wst-1", std::nullopt},
        {std::string(max_token_length, 'a'), std::nullopt},
        {std::string(max_token_length + 1, 'a'), "it is too long"},
        {"wst-1\r\nX-Forged: 1", "it holds a line break or NUL"},
        {"wst-1\n", "it holds a line break or NUL"},
        {std::string("wst\0" "1", 5), "it holds a line break or NUL"},
        {"", "it is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.substr(0, 20));
        Station s({.stored_token = c.stored});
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
    ASSERT_TRUE(credentials->set(platform::credential_service, "https://api.zelmar.be", "wst-secret\r\n"));
    testing::recording_logger().take();
    auto station = Workstation::create("https://api.zelmar.be", true,
                                       {.credentials = credentials, .http = std::make_shared<testing::FakeHttpClient>()});
    ASSERT_TRUE(station);
    EXPECT_FALSE((*station)->status().paired);
    bool logged = false;
    for (const auto& record : testing::recording_logger().take()) {
        EXPECT_EQ(record.message.find("wst-secret"), std::string::npos) << record.message;
        logged = logged || record.message == "stored workstation token ignored: it holds a line break or NUL";
    }
    EXPECT_TRUE(logged);
}

TEST(Workstation, ATokenNotKnownYetIsReadAgainAndNothingIsPairedOverIt)
{
    testing::FakeService service;
    testing::RecordedHooks recorded;
    auto hanging = std::make_shared<testing::HangingStore>();
    hanging->put(platform::credential_service, service.base(), "wst-1");
    testing::recording_logger().take();
    auto made = Workstation::create(service.base(), true,
                                    {.credentials = hanging,
                                     .hooks = recorded.hooks(),
                                     .token_read_limit = std::chrono::milliseconds(50)});
    ASSERT_TRUE(made);
    auto station = *made;
    EXPECT_FALSE(station->status().paired);
    EXPECT_FALSE(station->session()->token_known());

    // A pairing meanwhile could make a token over the stored one: refused,
    // and the service is not asked.
    const framework::AppHandle app;
    auto paired = station->pair(app, "ABCD1234");
    ASSERT_FALSE(paired);
    EXPECT_EQ(paired.error().text, token_not_known_text);
    EXPECT_TRUE(service.requests(testing::service::pair).empty());

    // Read again while the store still waits: the start's lookup is the one
    // outstanding, and no second one is made beside it.
    EXPECT_FALSE(station->reread_token());
    EXPECT_FALSE(station->reread_token());
    EXPECT_EQ(hanging->gets, 1);
    EXPECT_TRUE(recorded.take().empty());

    hanging->open();
    bool known = false;
    for (int i = 0; i < 200 && !known; ++i)
        known = station->reread_token();
    ASSERT_TRUE(known);
    EXPECT_EQ(station->session()->token(), "wst-1");
    EXPECT_TRUE(station->status().paired);
    const std::string paired_json =
        R"({"paired":true,"autoPair":true,"workstationId":null,"name":null,"readers":0,"printers":[]})";
    EXPECT_EQ(recorded.take(), (std::vector<std::string>{"tray " + paired_json + " - -", "page " + paired_json}));
    EXPECT_EQ(testing::workstation_lines(),
              (std::vector<std::string>{"workstation token not read: the credential store did not answer within 1 s",
                                        fmt::format("workstation API {}, paired: false", service.base()),
                                        "workstation token read, paired: true"}));
    EXPECT_EQ(station->pair(app, "ABCD1234").error().text, "already_paired");
}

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

TEST(PublishStatus, TellsTheTrayThenThePagesOnlyWhenSomethingChanged)
{
    Station s;
    auto& station = *s.station;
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
    s.recorded.take();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        EXPECT_EQ(s.recorded.take(), step.want);
    }
}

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
    station = *made;
    station->set_last_line("a");
    EXPECT_EQ(seen, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace zelmar::workstation
