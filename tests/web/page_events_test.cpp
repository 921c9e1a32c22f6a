/*
 * Tests the page events sent to windows as scripts. page_event_script is checked as a fixed text
 * per event kind with the detail placed verbatim. emit_to_all_windows, emit_to_window and the
 * workstation and update emitters are then checked across three windows: main, an extra site
 * window and a hidden window of another origin. The emitters queue their work, so each test pumps
 * the backend with run_pending before reading each window's recorded scripts. A detail that is not
 * JSON is logged and never evaluated.
 */
#include "bridge/page_events.h"

#include <thread>

#include <gtest/gtest.h>

#include "bridge/update_commands.h"
#include "bridge/workstation_commands.h"
#include "fakes/recording_logger.h"
#include "fakes/web_app.h"
#include "updates/updates.h"
#include "workstation/status.h"

namespace zelmar::bridge {
namespace {

using testing::WebApp;

TEST(PageEventScript, IsOneFixedTextPerEvent)
{
    // detail is inserted as is into the CustomEvent's detail object, and the event name is fixed
    // per kind.
    struct Case { PageEvent event; std::string_view detail, want; };
    const Case cases[] = {
        {PageEvent::Update, "{}", "window.dispatchEvent(new CustomEvent('zelmar-desktop:update', { detail: {} }))"},
        {PageEvent::Workstation, R"({"paired":true})",
         R"(window.dispatchEvent(new CustomEvent('zelmar-desktop:workstation', { detail: {"paired":true} })))"},
        {PageEvent::Notifications, "null",
         "window.dispatchEvent(new CustomEvent('zelmar-desktop:notifications', { detail: null }))"},
        {PageEvent::Download, R"({"id":3,"name":"Attest 2024.pdf"})",
         R"(window.dispatchEvent(new CustomEvent('zelmar-desktop:download', { detail: {"id":3,"name":"Attest 2024.pdf"} })))"},
        {PageEvent::Social, R"({"code":"abc"})",
         R"(window.dispatchEvent(new CustomEvent('zelmar-desktop:social', { detail: {"code":"abc"} })))"},
    };
    for (auto [event, detail, want] : cases) {
        SCOPED_TRACE(want);
        EXPECT_EQ(page_event_script(event, detail), want);
    }
}

class EmitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Adds one extra window of the site and one hidden window of another origin, so the
        // emitters are seen to ignore origin and visibility.
        ASSERT_TRUE(windows::open_extra_window(w.app(), *Url::parse("https://app.zelmar.be/help")));
        ASSERT_TRUE(windows::create_app_window(w.app(), "w900", framework::WindowUrl::external("https://other.example/"),
                                               std::nullopt, windows::Visibility::Hidden));
        // Lets the windows finish whatever scripts they run when opened; those are then cleared.
        w.backend().run_pending();
        labels = w.backend().window_labels();
        // main plus the two added windows.
        ASSERT_EQ(labels.size(), 3u);
        for (auto& label : labels)
            w.backend().window(label)->scripts.clear();
    }

    std::vector<std::string> scripts_of(const std::string& label) { return w.backend().window(label)->scripts; }

    WebApp w;
    std::vector<std::string> labels;
};

TEST_F(EmitTest, ReachesEveryWindowOnceWhateverItsOrigin)
{
    // Every window must get the script exactly once, including the hidden window of another
    // origin.
    emit_to_all_windows(w.app(), PageEvent::Workstation, std::string(R"({"paired":false})"));
    w.backend().run_pending();
    auto want = page_event_script(PageEvent::Workstation, R"({"paired":false})");
    for (auto& label : labels)
        EXPECT_EQ(scripts_of(label), std::vector<std::string>{want}) << label;
}

TEST_F(EmitTest, TheWorkstationStatusReachesEveryWindowAsItsJson)
{
    // last_line and revoked are set but must not appear in the expected JSON. The name's quotes
    // must come out escaped.
    const workstation::WorkstationStatus status{.paired = true,
                                                .auto_pair = false,
                                                .workstation_id = "ws-1",
                                                .name = "Desk \"1\"",
                                                .readers = 1,
                                                .printers = {"Acme P-200"},
                                                .last_line = "09:15: printed",
                                                .revoked = true};
    emit_workstation_event(w.app(), status);
    w.backend().run_pending();
    // The key order is paired, autoPair, workstationId, name, readers, printers, in camelCase.
    auto want = page_event_script(PageEvent::Workstation,
                                  R"({"paired":true,"autoPair":false,"workstationId":"ws-1","name":"Desk \"1\"",)"
                                  R"("readers":1,"printers":["Acme P-200"]})");
    for (auto& label : labels)
        EXPECT_EQ(scripts_of(label), std::vector<std::string>{want}) << label;
}

TEST_F(EmitTest, TheUpdateStatusReachesEveryWindowAsItsJson)
{
    // Two emits, so each window must hold both scripts in the order they were sent.
    emit_update_event(w.app(), updates::UpdateStatus{updates::UpdateState::Downloading, "0.1.0", "0.2.0-rc.1"});
    emit_update_event(w.app(), updates::UpdateStatus{updates::UpdateState::Failed, "0.1.0", std::nullopt});
    w.backend().run_pending();
    const std::vector<std::string> want = {
        page_event_script(PageEvent::Update, R"({"state":"downloading","current":"0.1.0","version":"0.2.0-rc.1"})"),
        page_event_script(PageEvent::Update, R"({"state":"failed","current":"0.1.0","version":null})"),
    };
    for (auto& label : labels)
        EXPECT_EQ(scripts_of(label), want) << label;
}

// Emitting from another thread must return without waiting for the main loop; the scripts run only
// when run_pending pumps it.
TEST_F(EmitTest, FromAnotherThreadWithoutWaitingForTheLoop)
{
    // The main loop is not pumped while the sender runs: a sender that
    // waited for it would never return.
    std::thread sender([&] {
        // ordered_json keeps the keys in insertion order, so the expected text has state before
        // version.
        nlohmann::ordered_json detail = {{"state", "idle"}, {"version", "0.1.0"}};
        emit_to_all_windows(w.app(), PageEvent::Update, detail);
    });
    sender.join();
    w.backend().run_pending();
    auto want = page_event_script(PageEvent::Update, R"({"state":"idle","version":"0.1.0"})");
    for (auto& label : labels)
        EXPECT_EQ(scripts_of(label), std::vector<std::string>{want}) << label;
}

TEST_F(EmitTest, AWindowThatRefusesDoesNotStopTheOthers)
{
    // main's eval fails; the test checks that the other windows still get the script and main
    // records none.
    w.main->failures["eval"] = "the view is closing";
    emit_to_all_windows(w.app(), PageEvent::Social, std::string("{}"));
    w.backend().run_pending();
    for (auto& label : labels) {
        auto want = label == "main" ? std::vector<std::string>{}
                                    : std::vector<std::string>{page_event_script(PageEvent::Social, "{}")};
        EXPECT_EQ(scripts_of(label), want) << label;
    }
}

TEST_F(EmitTest, TextThatIsNotJsonIsNeverEvaluated)
{
    testing::recording_logger().take();
    // Neither call may produce a script. One is not JSON at all, the other is cut off.
    emit_to_all_windows(w.app(), PageEvent::Workstation, std::string("'}));alert(1);//"));
    emit_to_window(w.app().window("main").value(), PageEvent::Download, std::string("{\"id\":1"));
    w.backend().run_pending();
    for (auto& label : labels)
        EXPECT_TRUE(scripts_of(label).empty()) << label;
    auto records = testing::recording_logger().take();
    // One log line per call, not per window, even for the emit to all windows.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "zelmar-desktop:workstation not sent: its detail is not JSON");
    EXPECT_EQ(records[1].message, "zelmar-desktop:download not sent: its detail is not JSON");
}

TEST_F(EmitTest, ToOneWindowOnly)
{
    // Only the named window gets the script; the others stay empty.
    emit_to_window(w.app().window("w900").value(), PageEvent::Download, std::string(R"({"id":1,"name":"a.pdf"})"));
    w.backend().run_pending();
    for (auto& label : labels) {
        auto want = label == "w900" ? std::vector<std::string>{page_event_script(PageEvent::Download,
                                                                                  R"({"id":1,"name":"a.pdf"})")}
                                    : std::vector<std::string>{};
        EXPECT_EQ(scripts_of(label), want) << label;
    }
}

}  // namespace
}  // namespace zelmar::bridge
