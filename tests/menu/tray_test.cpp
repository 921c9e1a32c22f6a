/*
 * Tests the tray: its status and update texts, then the icon and menu built on a headless backend.
 * The text functions are checked against tables in each language. The TrayTest fixture gives the
 * app manual timers, fake dialogs and an update component whose feed answers 503, so status and
 * update refreshes can be posted from other threads and applied only when the backend runs pending
 * work. Check-item clicks go through the settings saver, whose gap is passed by advancing the
 * timers by hand. StationTray adds a test workstation that starts with a stored token, for the
 * pairing entry's confirm and reconnect flows.
 */
#include "tray/tray.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/web_app.h"
#include "fakes/fake_http_client.h"
#include "core/file_logger.h"
#include "core/settings_saves.h"
#include "workstation/station.h"

namespace zelmar::tray {
namespace {

using framework::MenuItem;
using i18n::Lang;
using testing::take_messages;
using testing::WebApp;

// Log lines written under this target are collected by take_messages; SetUp drains them so each
// test sees only the lines it caused.
constexpr std::string_view log_target = "zelmar_desktop::tray";

TEST(TrayStatusTexts, FollowTheWorkstationStatus)
{
    struct Case {
        Lang lang;
        workstation::WorkstationStatus status;
        TrayStatusTexts want;
    };
    // Fields left out of a status take their defaults: the first case, an empty status, gives the
    // unpaired line and "Connect this computer". A name goes into its line as written, with "<b>"
    // or a literal "{name}" kept and no second substitution.
    const Case cases[] = {
        {Lang::En, {},
         {"Not paired yet", "No card reader connected", "No printer connected", "No card read yet", "Connect this computer"}},
        {Lang::En, {.paired = true, .name = "Desk_1 <b>", .readers = 2, .printers = {"A", "B"}, .last_line = "09:05: printed"},
         {"Paired as “Desk_1 <b>”", "Card reader ready", "Printer: A, B", "09:05: printed", "Unpair this computer…"}},
        // Paired, its name not known yet (or empty): no empty quotation marks.
        {Lang::En, {.paired = true, .readers = 1},
         {"Paired", "Card reader ready", "No printer connected", "No card read yet", "Unpair this computer…"}},
        {Lang::En, {.paired = true, .name = ""},
         {"Paired", "No card reader connected", "No printer connected", "No card read yet", "Unpair this computer…"}},
        {Lang::Nl, {.paired = true},
         {"Gekoppeld", "Geen kaartlezer aangesloten", "Geen printer aangesloten", "Nog geen kaart gelezen",
          "Koppeling verbreken…"}},
        {Lang::Fr, {.paired = true},
         {"Associé", "Aucun lecteur de carte branché", "Aucune imprimante branchée", "Aucune carte lue pour l'instant",
          "Dissocier cet ordinateur…"}},
        {Lang::En, {.revoked = true},
         {"This computer was revoked in Zelmar", "No card reader connected", "No printer connected", "No card read yet",
          "Connect this computer"}},
        {Lang::Nl, {.paired = true, .name = "Balie", .printers = {"A", "B"}},
         {"Gekoppeld als “Balie”", "Geen kaartlezer aangesloten", "Printer: A, B", "Nog geen kaart gelezen",
          "Koppeling verbreken…"}},
        {Lang::Fr, {.readers = 1, .printers = {"A", "B"}, .revoked = true},
         {"Cet ordinateur a été révoqué dans Zelmar", "Lecteur de carte prêt", "Imprimante : A, B",
          "Aucune carte lue pour l'instant", "Associer cet ordinateur"}},
        // A name that holds a placeholder of its own stays as written.
        {Lang::Fr, {.paired = true, .name = "{name}"},
         {"Associé en tant que « {name} »", "Aucun lecteur de carte branché", "Aucune imprimante branchée",
          "Aucune carte lue pour l'instant", "Dissocier cet ordinateur…"}},
    };
    for (const auto& c : cases) {
        // Tags a failing case with its pairing line, which differs between most cases.
        SCOPED_TRACE(c.want.pairing);
        EXPECT_EQ(tray_status_texts(c.lang, c.status), c.want);
    }
}

TEST(TrayUpdateText, FollowsTheUpdateState)
{
    using State = updates::UpdateState;
    struct Case {
        Lang lang;
        State state;
        std::optional<std::string> version;
        std::string want;
    };
    // Without a version the slot stays empty: Ready with nullopt gives "Restart to update to "
    // with a trailing space.
    const Case cases[] = {
        {Lang::En, State::Downloading, "1.2.0", "Downloading version 1.2.0…"},
        {Lang::En, State::Ready, "1.2.0", "Restart to update to 1.2.0"},
        {Lang::En, State::Installing, "1.2.0", "Installing the update…"},
        {Lang::En, State::Ready, std::nullopt, "Restart to update to "},
        {Lang::En, State::Downloading, std::nullopt, "Downloading version …"},
        {Lang::Nl, State::Ready, "1.2.0", "Herstart om bij te werken naar 1.2.0"},
        {Lang::Fr, State::Downloading, "1.2.0", "Téléchargement de la version 1.2.0…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(tray_update_text(c.lang, {.state = c.state, .current = "0.1.0", .version = c.version}), c.want);
    }
    // In every other state and language the entry shows the fixed name plus the running version,
    // here "0.1.0", and ignores the waiting version.
    for (auto state : {State::Unavailable, State::Idle, State::Checking, State::Failed})
        for (auto lang : {Lang::Nl, Lang::Fr, Lang::En})
            EXPECT_EQ(tray_update_text(lang, {.state = state, .current = "0.1.0", .version = "1.2.0"}), "Zelmar 0.1.0");
}

constexpr std::string_view api_base = "https://app.zelmar.be";
constexpr std::string_view feed_url = "https://app.zelmar.be/api/v1/desktop/latest.json";

// The update component of a build without an update key, as set-up registers
// it before the tray.
void manage_updates(const framework::AppHandle& app)
{
    // The empty map gives the component no key. build_tray looks this component up, so every test
    // that builds without the fixture's component calls this first; the death test at the end
    // shows what happens otherwise.
    app.manage(updates::Updates::create(api_base, {}));
}

class TrayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Drains lines left by earlier tests, because take_messages returns everything collected
        // for the target so far.
        take_messages(log_target);
        w.app().manage<framework::Dialogs>(dialogs);
        // An update component with a feed, whose answers are scripted.
        http->answer_for(std::string(feed_url), testing::FakeHttpClient::status(503));
        // The 503 answer is scripted before the component is managed, so any install started from
        // the menu ends in Failed instead of reaching an unscripted request.
        w.app().manage(updates);
    }

    // Returns the framework's status: false when the native tray could not be created.
    Status build() { return build_tray(w.app()); }
    // Lets the gap after a save pass; true once `saves` saves were made.
    bool end_gap(std::size_t saves)
    {
        // The timers are manual, so the gap only ends when it is advanced here. run_until then
        // drives the backend until exactly `saves` saves exist, and gives false if that never
        // happens.
        w.app().runtime().advance_timers(SettingsSaves::gap);
        return w.backend().run_until([&] { return w.test.saves.size() == saves; });
    }
    // Null until build_tray has made the native tray.
    framework::headless::HeadlessTray* tray() { return w.backend().tray(tray_id); }
    // Dereferences without a check, so only ids that are in the built menu may be passed.
    const MenuItem& item(std::string_view id) { return *framework::find_item(tray()->menu, id); }

    // Manual timers keep the save gap from ending while a test is still clicking.
    WebApp w{"https://app.zelmar.be/", {}, {}, testing::Timers::Manual};
    std::shared_ptr<fakes::FakeDialogs> dialogs = std::make_shared<fakes::FakeDialogs>();
    std::shared_ptr<testing::FakeHttpClient> http = std::make_shared<testing::FakeHttpClient>();
    // Unlike manage_updates, this component has a key and a client that sends through the fake, so
    // an install really queries the feed.
    std::shared_ptr<updates::Updates> updates =
        updates::Updates::create(api_base, {{"pubkey", "a key"}}, {.make_client = testing::client_factory(http)});
};

TEST_F(TrayTest, TheIconWithItsThirteenEntries)
{
    // Set before building, so the first menu already shows the download line.
    updates->set_update_state(updates::UpdateState::Downloading, "1.2.0");
    ASSERT_TRUE(build());
    auto* native = tray();
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(native->tooltip, "Zelmar");
    EXPECT_FALSE(native->menu_on_left_click);
    ASSERT_TRUE(native->icon);
    EXPECT_EQ(native->icon->rgba, w.app().context().default_window_icon->rgba);

    std::vector<std::string> lines;
    // Flattens the menu: separators (predefined items) become "---", disabled items get "(off) ",
    // and check items get [x] or [ ]. No entry may carry an accelerator.
    for (const auto& entry : native->menu.items) {
        if (entry.kind == MenuItem::Kind::Predefined) {
            lines.push_back("---");
            continue;
        }
        std::string line = (entry.enabled ? "" : "(off) ") + entry.id + "|" + entry.text;
        if (entry.kind == MenuItem::Kind::Check)
            line += entry.checked ? " [x]" : " [ ]";
        EXPECT_FALSE(entry.accelerator);
        lines.push_back(line);
    }
    // Thirteen entries. The pairing line and the pairing action are empty because no workstation
    // status has been posted yet.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "(off) tray_status_pairing|",
                         "(off) tray_status_reader|No card reader connected",
                         "(off) tray_status_printer|No printer connected",
                         "(off) tray_status_last_read|No card read yet",
                         "---",
                         "tray_open|Open Zelmar",
                         "tray_pairing|",
                         "---",
                         "tray_open_at_login|Open the window at login [x]",
                         "tray_log|Open the log",
                         "---",
                         "(off) tray_update|Downloading version 1.2.0…",
                         "quit|Quit Zelmar",
                     }));
    // TrayItems is registered only after a successful build; the next test checks it stays absent
    // on failure.
    EXPECT_TRUE(w.app().try_state<TrayItems>());
}

TEST_F(TrayTest, TheCheckItemShowsTheSettingAndAFailureToBuildIsTheFrameworksError)
{
    // The setting starts off here, so the check item starts unchecked. No update state is set, so
    // the entry shows the running version.
    WebApp hidden("https://app.zelmar.be/", Settings{.open_window_at_login = false});
    manage_updates(hidden.app());
    ASSERT_TRUE(build_tray(hidden.app()));
    auto* native = hidden.backend().tray(tray_id);
    EXPECT_FALSE(framework::find_item(native->menu, "tray_open_at_login")->checked);
    EXPECT_EQ(framework::find_item(native->menu, "tray_update")->text, "Zelmar 0.1.0");

    WebApp failing;
    manage_updates(failing.app());
    // Makes the backend's create_tray fail: build_tray returns that text as its error and
    // registers no TrayItems.
    failing.backend().failures["create_tray"] = "no tray here";
    auto built = build_tray(failing.app());
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().text, "no tray here");
    EXPECT_FALSE(failing.app().try_state<TrayItems>());
}

TEST_F(TrayTest, TheStatusLinesAndTheTooltipFollowTheWorkstation)
{
    ASSERT_TRUE(build());
    // The refresh is posted to the main thread, and run_pending applies it. The tooltip adds the
    // pairing line after " · ".
    refresh_tray_status(w.app(), {.paired = true, .name = "Balie"});
    w.backend().run_pending();
    EXPECT_EQ(item("tray_status_pairing").text, "Paired as “Balie”");
    EXPECT_EQ(item("tray_pairing").text, "Unpair this computer…");
    EXPECT_EQ(tray()->tooltip, "Zelmar · Paired as “Balie”");

    // From the workstation's threads: computed there, set here, in order.
    std::thread([&] {
        refresh_tray_status(w.app(), {.readers = 1, .printers = {"Zebra_GK420"}, .last_line = "14:30: card read: H"});
        // Each status replaces the whole previous one: paired is false here and revoked is true,
        // so the revocation line wins and "Balie" is gone. Two readers read the same as one.
        refresh_tray_status(w.app(), {.readers = 2, .printers = {"Zebra_GK420"},
                                      .last_line = "14:31: this is not a Belgian eID card", .revoked = true});
    }).join();
    EXPECT_EQ(item("tray_status_pairing").text, "Paired as “Balie”") << "not before the main thread runs";
    w.backend().run_pending();
    EXPECT_EQ(item("tray_status_pairing").text, "This computer was revoked in Zelmar");
    EXPECT_EQ(item("tray_status_reader").text, "Card reader ready");
    EXPECT_EQ(item("tray_status_printer").text, "Printer: Zebra_GK420");
    EXPECT_EQ(item("tray_status_last_read").text, "14:31: this is not a Belgian eID card");
    EXPECT_EQ(item("tray_pairing").text, "Connect this computer");
    EXPECT_EQ(tray()->tooltip, "Zelmar · This computer was revoked in Zelmar");
    EXPECT_FALSE(item("tray_status_pairing").enabled);
}

TEST_F(TrayTest, ChangesPostedBeforeTheTrayExistsChangeNothing)
{
    // Refreshes posted while no tray exists are dropped, not kept for later: after the build the
    // lines still show the defaults.
    refresh_tray_status(w.app(), {.paired = true});
    refresh_tray_update_item(w.app(), {.state = updates::UpdateState::Ready, .version = "1.2.0"});
    w.backend().run_pending();
    EXPECT_EQ(tray(), nullptr);
    ASSERT_TRUE(build());
    w.backend().run_pending();
    EXPECT_EQ(item("tray_status_pairing").text, "") << "no workstation: the line waits for its first status";
    EXPECT_EQ(item("tray_update").text, "Zelmar 0.1.0") << "idle: the running version";
}

TEST_F(TrayTest, TheUpdateEntryIsEnabledOnlyWhileAnUpdateWaits)
{
    ASSERT_TRUE(build());
    using State = updates::UpdateState;
    struct Step {
        State state;
        std::string text;
        bool enabled;
    };
    const Step steps[] = {
        {State::Downloading, "Downloading version 1.2.0…", false},
        {State::Ready, "Restart to update to 1.2.0", true},
        {State::Installing, "Installing the update…", false},
        {State::Failed, "Zelmar 0.1.0", false},
    };
    // Ready is the only state that enables the entry, the one state where choosing it starts an
    // install. Failed falls back to the running version.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.text);
        std::thread([&] {
            refresh_tray_update_item(w.app(), {.state = step.state, .current = "0.1.0", .version = "1.2.0"});
        }).join();
        w.backend().run_pending();
        EXPECT_EQ(item("tray_update").text, step.text);
        EXPECT_EQ(item("tray_update").enabled, step.enabled);
    }
}

TEST_F(TrayTest, ALeftClickBringsTheMainWindowForwardAndNothingElseDoes)
{
    ASSERT_TRUE(build());
    ASSERT_TRUE(w.app().window("main")->hide());
    using framework::TrayEvent;
    // A right click, a left button press on its own, a double click and the pointer entering all
    // leave the hidden window hidden.
    for (auto event : {TrayEvent{.button = TrayEvent::Button::Right},
                       TrayEvent{.button = TrayEvent::Button::Left, .state = TrayEvent::ButtonState::Down},
                       TrayEvent{.kind = TrayEvent::Kind::DoubleClick}, TrayEvent{.kind = TrayEvent::Kind::Enter}})
        on_tray_icon_event(w.app(), event);
    EXPECT_FALSE(w.main->visible);
    // Only this full left click shows the main window and gives it focus.
    tray()->click(TrayEvent::Button::Left);
    EXPECT_TRUE(w.main->visible && w.main->focused);
}

TEST_F(TrayTest, OpenLogAndQuit)
{
    ASSERT_TRUE(build());
    ASSERT_TRUE(w.app().window("main")->hide());
    tray()->choose("tray_open");
    EXPECT_TRUE(w.main->visible);
    tray()->choose("tray_log");
    // Reveals the log file itself in the file manager through the opener.
    EXPECT_EQ(w.opener->revealed, std::vector<std::filesystem::path>{log_file_path()});
    w.opener->failure = "no file manager";
    // When the opener fails, its error is logged under the tray target and nothing else happens.
    tray()->choose("tray_log");
    EXPECT_EQ(take_messages(log_target), std::vector<std::string>{"log folder not opened: no file manager"});
    // An unknown id and a disabled status line do nothing; the exit code stays unset until quit.
    tray()->choose("unknown");
    tray()->choose("tray_status_pairing");
    EXPECT_FALSE(w.backend().exit_code);
    tray()->choose("quit");
    // Quit takes effect on the main thread, so the exit code appears only after run_pending.
    w.backend().run_pending();
    EXPECT_EQ(w.backend().exit_code, 0);
}

TEST_F(TrayTest, TheUpdateEntryStartsTheInstallAsATask)
{
    ASSERT_TRUE(build());
    // The install checks the feed first, on a task: the main thread goes on.
    tray()->choose("tray_update");
    // One feed request, then the scripted 503 moves the component to Failed.
    EXPECT_TRUE(w.backend().run_until([&] { return http->sent_to(feed_url).size() == 1; }));
    EXPECT_TRUE(w.backend().run_until([&] { return updates->status().state == updates::UpdateState::Failed; }));
}

TEST_F(TrayTest, OpenTheWindowAtLoginTwiceGoesBackAndSavesTwice)
{
    ASSERT_TRUE(build());
    // Each choice flips the setting in memory, in the headless menu and in the framework's menu
    // model. The first click saves at once.
    tray()->choose("tray_open_at_login");
    EXPECT_FALSE(w.test.settings_state->snapshot().open_window_at_login);
    EXPECT_FALSE(item("tray_open_at_login").checked);
    EXPECT_FALSE(framework::find_item(w.app().tray(tray_id)->menu().model().value(), "tray_open_at_login")->checked);
    tray()->choose("tray_open_at_login");
    EXPECT_TRUE(w.test.settings_state->snapshot().open_window_at_login);
    EXPECT_TRUE(item("tray_open_at_login").checked);
    // The second click, right after the first, is written at the end of the
    // gap that follows a save.
    ASSERT_TRUE(end_gap(2));
    // Each save holds the value of its moment: off first, then on again.
    EXPECT_FALSE(w.test.saves[0].open_window_at_login);
    EXPECT_TRUE(w.test.saves[1].open_window_at_login);

    // A failed save keeps the new value in memory.
    w.test.save_failure = "disk full";
    tray()->choose("tray_open_at_login");
    EXPECT_FALSE(w.test.settings_state->snapshot().open_window_at_login);
    ASSERT_TRUE(end_gap(3));
    EXPECT_EQ(take_messages(log_target), std::vector<std::string>{"settings not saved: disk full"});
}

TEST_F(TrayTest, AClickStormOnTheCheckItemCostsASaveAtOnceAndOneAtTheEndOfTheGap)
{
    ASSERT_TRUE(build());
    // Both saves of the burst fail: one line each, not one per click.
    w.test.save_failure = "disk full";
    // An odd count, starting from on, ends on off. The first click saves at once, and the other
    // 10,000 fall in the gap and make one save.
    constexpr int clicks = 10'001;
    for (int i = 0; i < clicks; ++i)
        tray()->choose("tray_open_at_login");
    ASSERT_EQ(w.test.saves.size(), 1u);
    EXPECT_FALSE(w.test.saves[0].open_window_at_login);
    EXPECT_FALSE(w.test.settings_state->snapshot().open_window_at_login);
    EXPECT_FALSE(item("tray_open_at_login").checked);

    ASSERT_TRUE(end_gap(2));
    // The save at the end of the gap writes the last value, off here.
    EXPECT_FALSE(w.test.saves[1].open_window_at_login) << "the last click's value";
    EXPECT_EQ(take_messages(log_target), std::vector<std::string>(2, "settings not saved: disk full"));
    // Nothing waits: the way out writes nothing more.
    w.app().cleanup_before_exit();
    EXPECT_EQ(w.test.saves.size(), 2u);
}

TEST_F(TrayTest, AClickThatWaitsForTheGapIsWrittenOnTheWayOut)
{
    ASSERT_TRUE(build());
    // Four clicks: the first saves off at once, and the last, on, waits for the gap.
    for (int i = 0; i < 4; ++i)
        tray()->choose("tray_open_at_login");
    ASSERT_EQ(w.test.saves.size(), 1u);
    // Leaving the program before the gap ends writes the waiting value, so it is not lost.
    w.app().cleanup_before_exit();
    ASSERT_EQ(w.test.saves.size(), 2u);
    EXPECT_TRUE(w.test.saves[1].open_window_at_login);
}

// The tray with the program's workstation, its service played on loopback.
class StationTray : public ::testing::Test {
protected:
    // Order matters: dialogs and the update component are registered before build_tray looks them
    // up, and the main window exists before the tray can show it. run_pending applies the
    // workstation's first status.
    void SetUp() override
    {
        app().manage<framework::Dialogs>(dialogs);
        manage_updates(app());
        ASSERT_TRUE(windows::create_app_window(app(), "main", framework::WindowUrl::app("index.html"), std::nullopt,
                                               windows::Visibility::Hidden));
        ASSERT_TRUE(build_tray(app()));
        station.test.backend->run_pending();
        // The save count after set-up, taken so later saves can be told apart.
        recorded_saves = station.test.saves.size();
    }

    framework::AppHandle app() { return station.app(); }
    // Runs pending work first, so posted refreshes are applied before the item is read.
    const MenuItem& item(std::string_view id)
    {
        station.test.backend->run_pending();
        return *framework::find_item(station.test.backend->tray(tray_id)->menu, id);
    }
    void choose(const std::string& id) { station.test.backend->tray(tray_id)->choose(id); }

    std::shared_ptr<fakes::FakeDialogs> dialogs = std::make_shared<fakes::FakeDialogs>();
    // The stored token makes the workstation start paired.
    testing::Station station{{.stored_token = "token-1"}};
    std::size_t recorded_saves = 0;
};

TEST_F(StationTray, UnpairingAsksFirstAndRunsOnAThreadOfItsOwn)
{
    EXPECT_EQ(item("tray_status_pairing").text, "Paired") << "the status of the workstation at the start, no name yet";
    EXPECT_EQ(station.test.backend->tray(tray_id)->tooltip, "Zelmar · Paired");
    EXPECT_EQ(item("tray_pairing").text, "Unpair this computer…");
    // When paired, the entry asks first, with a warning dialog. Its labels come from the language
    // at the time of the click.
    choose("tray_pairing");
    ASSERT_EQ(dialogs->shown.size(), 1u);
    const auto& dialog = dialogs->shown[0];
    EXPECT_EQ(dialog.title, "Zelmar");
    EXPECT_EQ(dialog.message, "Unpair this computer from Zelmar? It stops recording eID reads. You can connect it "
                              "again from this menu.");
    EXPECT_EQ(dialog.kind, framework::MessageKind::Warning);
    EXPECT_EQ(dialog.ok_label, "Unpair this computer");
    EXPECT_EQ(dialog.cancel_label, "Cancel");

    // Cancel sends no revoke request and keeps the token.
    ASSERT_TRUE(dialogs->answer_next(false));
    EXPECT_EQ(station.stored_token(), "token-1") << "Cancel changes nothing";
    EXPECT_TRUE(station.service.requests(testing::service::revoke_workstation).empty());

    // In Dutch the confirming button loses its ellipsis as well.
    *app().state<Lang>() = Lang::Nl;
    choose("tray_pairing");
    EXPECT_EQ(dialogs->shown.back().ok_label, "Koppeling verbreken");
    EXPECT_EQ(dialogs->shown.back().cancel_label, "Annuleren");
    ASSERT_TRUE(dialogs->answer_next(true));
    // The unpairing thread publishes "not paired" as its last step.
    ASSERT_TRUE(station.test.backend->run_until([&] { return !station.station->status().paired; }));
    EXPECT_FALSE(station.stored_token());
    EXPECT_EQ(station.service.requests(testing::service::revoke_workstation).size(), 1u);
    EXPECT_FALSE(station.station->status().auto_pair) << "unpairing declines automatic pairing";
}

TEST_F(StationTray, ConnectingAfterARevocationClearsItTurnsAutoPairOnAndShowsTheMainWindow)
{
    // Revocation with the stored token marks the status revoked and saves workstation_declined.
    station.station->on_revoked(app(), "token-1");
    ASSERT_TRUE(station.station->status().revoked);
    // The workstation's hooks here only record; the tray hears of it as set-up wires it.
    refresh_tray_status(app(), station.station->status());
    EXPECT_EQ(item("tray_status_pairing").text, "This computer was revoked in Zelmar");
    EXPECT_TRUE(station.test.settings_state->snapshot().workstation_declined);

    // After a revocation the entry connects at once, without a dialog: it clears the revocation
    // and the declined setting, turns auto-pair on and brings the main window forward and focused.
    choose("tray_pairing");
    EXPECT_TRUE(dialogs->shown.empty());
    auto status = station.station->status();
    EXPECT_FALSE(status.revoked);
    EXPECT_TRUE(status.auto_pair);
    EXPECT_FALSE(station.test.settings_state->snapshot().workstation_declined);
    auto* main = station.test.backend->window("main");
    EXPECT_TRUE(main->visible && main->focused);
}

TEST(TrayWithoutWorkstation, TheConnectEntryDoesNothing)
{
    WebApp w;
    manage_updates(w.app());
    ASSERT_TRUE(build_tray(w.app()));
    ASSERT_TRUE(w.app().window("main")->hide());
    // With no workstation registered the entry neither shows the window nor saves.
    w.backend().tray(tray_id)->choose("tray_pairing");
    EXPECT_FALSE(w.main->visible);
    EXPECT_TRUE(w.test.saves.empty());
}

TEST(TrayDeathTest, WithoutTheUpdateComponentTheProgramEndsInTheLookup)
{
    // The threadsafe style re-runs the test binary for the death check, which the framework
    // advises when the process has threads, as the backend here may.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            WebApp w;
            (void)build_tray(w.app());
        },
        "state\\(\\) called before manage\\(\\) for zelmar::updates::Updates");
}

}  // namespace
}  // namespace zelmar::tray
