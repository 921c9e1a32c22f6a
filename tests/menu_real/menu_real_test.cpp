// The application menu and the tray on the real GTK backend under Xvfb: the
// menu bar of the program's windows in each language, with its Window menu
// following the windows, and the tray item on the private session bus as a
// tray host sees it.

#include <thread>

#include <gtest/gtest.h>

#include "framework/services.h"
#include "gtk/gtk_harness.h"
#include "menu/app_menu.h"
#include "support/fake_desktop_bus.h"
#include "support/tray_client.h"
#include "platform/memory_credential_store.h"
#include "tray/tray.h"
#include "updates/updates.h"
#include "web_real/web_real_harness.h"
#include "windows/web_windows.h"
#include "windows/zoom.h"
#include "workstation/workstation.h"

namespace zelmar::testing {
namespace {

using i18n::Lang;

std::string titled_page(std::string_view title)
{
    // The same text goes in as title and body; the Window menu lists each window by its title.
    return fmt::format("<!doctype html><meta charset=utf-8><title>{}</title><p>{}</p>", title, title);
}

// The program's windows with the menu installed as the set-up step does it,
// and menu events handled by the menu.
bool start_with_menu(RealWebApp& program, Lang lang)
{
    // Runs when the app is built, before start, so menu ids reach handle_menu_event as they do in
    // the real set-up.
    program.configure = [](framework::AppBuilder& builder) {
        builder.on_menu_event([](framework::AppHandle& app, const std::string& id) { menu::handle_menu_event(app, id); });
    };
    if (!program.start())
        return false;
    *program.app().state<Lang>() = lang;
    auto built = menu::build_app_menu(program.app());
    // Both building and installing can fail; either reports a test failure and stops the start.
    if (!built || !program.app().set_menu(std::move(*built))) {
        ADD_FAILURE() << "the menu was not installed";
        return false;
    }
    // Rebuilds the Window menu each time the window list changes; the tests below wait for these
    // rebuilds.
    program.app().manage(std::make_shared<windows::WindowListHooks>(
        windows::WindowListHooks{.on_change = menu::schedule_window_menu_rebuild}));
    program.site.route("GET", "/", HttpResponse::html(titled_page("Agenda")));
    return true;
}

class RealMenu : public ::testing::Test {
protected:
    bool start(Lang lang) { return start_with_menu(program, lang); }

    // The entries of the Window menu as the bar shows them.
    static std::vector<std::string> window_entries(const framework::Window& window)
    {
        // Top-level menus are unindented and their entries start with two spaces. Only the Window
        // menu, named in any of the three languages, is kept, and among its entries only check
        // items, which are the windows. For example "  Agenda [x]" gives "Agenda [x]".
        auto lines = menu_bar_lines(window);
        std::vector<std::string> entries;
        bool inside = false;
        for (const auto& line : lines) {
            if (!line.starts_with("  "))
                inside = line == "Window" || line == "Venster" || line == "Fenêtre";
            else if (inside && (line.ends_with("[x]") || line.ends_with("[ ]")))
                entries.push_back(line.substr(2));
        }
        return entries;
    }

    RealWebApp program;
};

TEST_F(RealMenu, EveryWindowCarriesTheMenuInTheUsersLanguage)
{
    ASSERT_TRUE(start(Lang::En));
    auto main = program.open_main(program.site.url("/"));
    ASSERT_TRUE(main) << main.error().text;
    ASSERT_TRUE(program.wait_loaded(*main, program.site.url("/")));
    // The entry shows the page title, which is known only after load, so the test pumps until it
    // appears.
    ASSERT_TRUE(pump_until([&] { return window_entries(*main).size() == 1 && window_entries(*main)[0].starts_with("Agenda"); }));
    auto lines = menu_bar_lines(*main);
    // The entry of "main", checked or not as the focus is.
    std::erase_if(lines, [](const std::string& line) { return line.starts_with("  Agenda"); });
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "File",
                         "  New Window [Ctrl+N]",
                         "  ---",
                         "  Print… [Ctrl+P]",
                         "  ---",
                         "  Close Window [Ctrl+W]",
                         "  ---",
                         "  Quit Zelmar",
                         "Edit",
                         "  Undo [Ctrl+Z]",
                         "  Redo [Shift+Ctrl+Z]",
                         "  ---",
                         "  Cut [Ctrl+X]",
                         "  Copy [Ctrl+C]",
                         "  Paste [Ctrl+V]",
                         "  Select All [Ctrl+A]",
                         "View",
                         "  Reload Page [Ctrl+R]",
                         "  Back",
                         "  Forward",
                         "  ---",
                         "  Actual Size [Ctrl+0]",
                         "  Zoom In [Ctrl+=]",
                         "  Zoom Out [Ctrl+-]",
                         "Window",
                         "  Minimize [Ctrl+M]",
                         "  Zoom",
                         "  ---",
                         "Help",
                         "  Zelmar Help",
                     }))
        << fmt::format("{}", fmt::join(menu_bar_lines(*main), "\n"));

    // The program's accelerators reach the menu's handler: New Window opens
    // the site in a window of its own, which carries the menu too.
    windows::window_counter() = 1;
    ASSERT_TRUE(press_accelerator(*main, "<Control>n"));
    ASSERT_TRUE(pump_until([&] { return program.app().window("w1").has_value(); }));
    auto w1 = *program.app().window("w1");
    ASSERT_TRUE(program.wait_loaded(w1, program.site.url("/")));
    // Both bars are rebuilt from the same list, so they end up equal with two entries.
    EXPECT_TRUE(pump_until([&] { return window_entries(w1).size() == 2 && window_entries(w1) == window_entries(*main); }))
        << "both bars list both windows";
}

TEST_F(RealMenu, DutchAndFrenchLabels)
{
    struct Case {
        Lang lang;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {Lang::Nl, {"Bestand", "  Nieuw venster [Ctrl+N]", "  Afdrukken… [Ctrl+P]", "  Sluit venster [Ctrl+W]",
                    "  Stop Zelmar", "Bewerken", "  Herstel [Ctrl+Z]", "  Selecteer alles [Ctrl+A]", "Weergave",
                    "  Herlaad pagina [Ctrl+R]", "  Ware grootte [Ctrl+0]", "Venster", "  Minimaliseer [Ctrl+M]",
                    "  Zoom", "Help", "  Zelmar-help"}},
        {Lang::Fr, {"Fichier", "  Nouvelle fenêtre [Ctrl+N]", "  Imprimer… [Ctrl+P]", "  Fermer la fenêtre [Ctrl+W]",
                    "  Quitter Zelmar", "Édition", "  Annuler [Ctrl+Z]", "  Tout sélectionner [Ctrl+A]",
                    "Présentation", "  Recharger la page [Ctrl+R]", "  Taille réelle [Ctrl+0]", "Fenêtre",
                    "  Réduire [Ctrl+M]", "  Agrandir", "Aide", "  Aide de Zelmar"}},
    };
    // Each language uses a fresh program, and its key lines are checked for presence, not order.
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.lang));
        RealWebApp local;
        ASSERT_TRUE(start_with_menu(local, c.lang));
        auto main = local.open_main(local.site.url("/"));
        ASSERT_TRUE(main) << main.error().text;
        auto lines = menu_bar_lines(*main);
        for (const auto& line : c.lines)
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
}

TEST_F(RealMenu, TheWindowMenuFollowsTheWindowsMainFirstThenByLabel)
{
    ASSERT_TRUE(start(Lang::En));
    // Ten pages titled "Page 1" to "Page 10", opened as w1 to w10 after the counter reset.
    for (int i = 1; i <= 10; ++i)
        program.site.route("GET", "/page/" + std::to_string(i), HttpResponse::html(titled_page("Page " + std::to_string(i))));
    auto main = program.open_main(program.site.url("/"));
    ASSERT_TRUE(main) << main.error().text;
    windows::window_counter() = 1;
    for (int i = 1; i <= 10; ++i)
        ASSERT_TRUE(windows::open_extra_window(program.app(), *Url::parse(program.site.url("/page/" + std::to_string(i)))));
    // Closing w3 to w9 leaves w1, w2 and w10 next to main.
    for (int i = 3; i <= 9; ++i)
        ASSERT_TRUE(program.app().window("w" + std::to_string(i))->close());

    auto titles = [&] {
        std::vector<std::string> out;
        // Cuts the four-character check suffix, " [x]" or " [ ]", off each entry.
        for (auto entry : window_entries(*main))
            out.push_back(entry.substr(0, entry.size() - 4));
        return out;
    };
    // Main comes first, then the labels in string order, so "Page 10" sorts before "Page 2".
    const std::vector<std::string> expected{"Agenda", "Page 1", "Page 10", "Page 2"};
    ASSERT_TRUE(pump_until([&] { return titles() == expected; })) << fmt::format("{}", fmt::join(titles(), " | "));
    auto w2 = *program.app().window("w2");
    ASSERT_TRUE(pump_until([&] { return window_entries(w2) == window_entries(*main); })) << "every bar shows the same";

    // The entry of a hidden window brings it back; a closed one leaves.
    ASSERT_TRUE(main->hide());
    // Choosing the entry in another window's bar shows the hidden main window again.
    ASSERT_TRUE(choose_menu_bar_item(w2, {"Window", "Agenda"}));
    ASSERT_TRUE(pump_until([&] { return main->is_visible().value_or(false); }));
    // A closed window's entry leaves every bar after the rebuild.
    ASSERT_TRUE(program.app().window("w10")->close());
    ASSERT_TRUE(pump_until([&] { return titles() == std::vector<std::string>{"Agenda", "Page 1", "Page 2"}; }))
        << fmt::format("{}", fmt::join(titles(), " | "));
}

// The tray of the program on the session bus, with its texts from a
// workstation and an update component played by the test.
class RealTray : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The dialog plugin is added when the app is built, using the fixture's fake dialogs.
        program.configure = [this](framework::AppBuilder& builder) {
            builder.plugin(framework::dialog_plugin(dialogs));
        };
        ASSERT_TRUE(program.start());
        program.site.route("GET", "/", HttpResponse::html(titled_page("Agenda")));
        auto main = program.open_main(program.site.url("/"));
        ASSERT_TRUE(main) << main.error().text;
        // The program's workstation, revoked, telling the tray of its changes.
        auto made = workstation::Workstation::create(
            "http://127.0.0.1:9", true,
            {.credentials = std::make_shared<platform::MemoryCredentialStore>(),
             .hooks = {.refresh_tray = [app = program.app()](const workstation::WorkstationStatus& status) {
                 tray::refresh_tray_status(app, status);
             }}});
        ASSERT_TRUE(made) << made.error().text;
        station = *made;
        // Loads the token from the empty memory store, so the workstation starts unpaired. The
        // revoked flag set next gives the revocation line.
        ASSERT_TRUE(station->load_token());
        program.app().manage(station);
        station->publish_status([](workstation::WorkstationStatus& status) { status.revoked = true; });
        // The update component of a build without an update key.
        program.app().manage(updates::Updates::create("http://127.0.0.1:9", {}));
        ASSERT_TRUE(tray::build_tray(program.app()));
        // The tray registers itself with the fake watcher on the session bus; the test waits until
        // exactly one item is there.
        ASSERT_TRUE(pump_until([&] { return watcher.registered().size() == 1; }));
        // The client reads the registered item, and its wait callback pumps the GTK loop so the
        // program can answer while the client waits.
        client.emplace(watcher.registered()[0], [](const std::function<bool()>& done, std::chrono::milliseconds timeout) {
            return pump_until(done, timeout);
        });
    }

    std::vector<std::string> lines()
    {
        auto layout = client->layout();
        EXPECT_TRUE(layout) << layout.error().text;
        // The second part of the layout is the menu tree. A failed read counts as a test failure
        // and gives no lines.
        return layout ? tray_menu_lines(layout->second) : std::vector<std::string>{};
    }

    FakeStatusNotifierWatcher watcher;
    std::shared_ptr<fakes::FakeDialogs> dialogs = std::make_shared<fakes::FakeDialogs>();
    RealWebApp program;
    std::shared_ptr<workstation::Workstation> station;
    std::optional<TrayClient> client;
};

TEST_F(RealTray, TheHostSeesTheThirteenEntriesAndTheStatusLinesAsTheyChange)
{
    // The first line is "(off) " with no text until the revoked status has reached the host's copy
    // of the menu.
    ASSERT_TRUE(pump_until([&] { return !lines().empty() && lines()[0] != "(off) "; }));
    EXPECT_EQ(lines(), unpaired_tray_menu_lines("This computer was revoked in Zelmar"));
    EXPECT_EQ(client->item().value().tooltip, "Zelmar · This computer was revoked in Zelmar");

    // A status from another thread, with names as they come.
    std::size_t seen = client->layout_updates();
    std::thread([&] {
        station->publish_status([](workstation::WorkstationStatus& status) {
            status = {.paired = true,
                      .name = "Balie_1 <i>",
                      .readers = 1,
                      .printers = {"Zebra_GK420", "HP \"Laser\""},
                      .last_line = "14:30: card read: Jan_Peeters, recorded on today's session"};
        });
        tray::refresh_tray_update_item(program.app(), {.state = updates::UpdateState::Ready, .version = "1.2.0"});
    }).join();
    ASSERT_TRUE(client->wait_layout_update(seen));
    ASSERT_TRUE(pump_until([&] { return lines()[11] == "Restart to update to 1.2.0"; }));
    auto shown = lines();
    // Names with markup characters and quotes reach the host unchanged.
    EXPECT_EQ(shown[0], "(off) Paired as “Balie_1 <i>”");
    EXPECT_EQ(shown[1], "(off) Card reader ready");
    EXPECT_EQ(shown[2], "(off) Printer: Zebra_GK420, HP \"Laser\"");
    EXPECT_EQ(shown[3], "(off) 14:30: card read: Jan_Peeters, recorded on today's session");
    EXPECT_EQ(shown[6], "Unpair this computer…");
    EXPECT_EQ(client->item().value().tooltip, "Zelmar · Paired as “Balie_1 <i>”");
}

TEST_F(RealTray, ClicksOnTheIconAndTheEntriesDoWhatTheySay)
{
    auto main = *program.app().window("main");
    ASSERT_TRUE(main.hide());
    // Activation stands for a left click and shows the main window.
    ASSERT_TRUE(client->activate());
    ASSERT_TRUE(pump_until([&] { return main.is_visible().value_or(false); })) << "a left click shows the main window";

    ASSERT_TRUE(main.hide());
    ASSERT_TRUE(client->context_menu());
    // Gives any wrongly started show time to happen. value_or(true) makes a failed visibility read
    // fail the check.
    pump_for(200ms);
    EXPECT_FALSE(main.is_visible().value_or(true)) << "the right button only opens the menu";

    ASSERT_TRUE(client->click("Open Zelmar"));
    ASSERT_TRUE(pump_until([&] { return main.is_visible().value_or(false); }));

    ASSERT_TRUE(client->click("Open the window at login"));
    ASSERT_TRUE(pump_until([&] { return !program.settings->snapshot().open_window_at_login; }));
    // The host sees the check item as a toggle state: 0 when off, 1 when on.
    EXPECT_EQ(client->entry("Open the window at login").value().toggle_state, 0);
    ASSERT_TRUE(client->click("Open the window at login"));
    ASSERT_TRUE(pump_until([&] { return program.settings->snapshot().open_window_at_login; }));
    EXPECT_EQ(client->entry("Open the window at login").value().toggle_state, 1);

    ASSERT_TRUE(main.hide());
    std::size_t seen = client->layout_updates();
    // The workstation is revoked, so the entry reads "Connect this computer": it shows the window,
    // clears the revocation so the first line becomes the unpaired one, and turns auto-pair on.
    ASSERT_TRUE(client->click("Connect this computer"));
    ASSERT_TRUE(pump_until([&] { return main.is_visible().value_or(false); }));
    ASSERT_TRUE(client->wait_layout_update(seen));
    ASSERT_TRUE(pump_until([&] { return lines()[0] == "(off) Not paired yet"; })) << lines()[0];
    EXPECT_TRUE(station->status().auto_pair);

    ASSERT_TRUE(client->click("Open the log"));
    // One reveal of the log, seen through the opener.
    ASSERT_TRUE(pump_until([&] { return program.opener->revealed.size() == 1; }));
}

}  // namespace
}  // namespace zelmar::testing
