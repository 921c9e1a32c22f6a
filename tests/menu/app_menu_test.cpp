/*
 * Tests the application menu: build_app_menu's submenus with ids, labels and accelerators in the
 * user's language, menu_item's accelerator check, the Window menu's order, and handle_menu_event's
 * actions. AppMenuTest installs the menu and hooks window-list changes to
 * schedule_window_menu_rebuild. Rebuilds are posted to the headless backend and appear only after
 * run_pending, which window_entries calls before reading the menu model. Failed actions are
 * checked through the messages logged under the menu's log target.
 */
#include "menu/app_menu.h"

#include <gtest/gtest.h>

#include "fakes/web_app.h"
#include "windows/zoom.h"

namespace zelmar::menu {
namespace {

using framework::Menu;
using framework::MenuItem;
using framework::PredefinedItem;
using testing::take_messages;
using testing::WebApp;

// One line per entry: "id|label|accelerator", predefined ones as
// "<kind>|label", separators as "---", submenus' entries indented.
void describe(const std::vector<MenuItem>& items, int depth, std::vector<std::string>& lines)
{
    for (const auto& item : items) {
        std::string line(static_cast<std::size_t>(depth) * 2, ' ');
        // Separators print as "---" alone, so their label and state do not show in the expected
        // lines.
        if (item.kind == MenuItem::Kind::Predefined && item.predefined == PredefinedItem::Separator) {
            lines.push_back(line + "---");
            continue;
        }
        if (!item.enabled)
            line += "(off) ";
        if (item.kind == MenuItem::Kind::Predefined)
            line += "<" + std::to_string(static_cast<int>(item.predefined)) + ">";
        else
            line += item.id;
        line += "|" + item.text;
        if (item.accelerator)
            line += "|" + *item.accelerator;
        if (item.kind == MenuItem::Kind::Check)
            line += item.checked ? " [x]" : " [ ]";
        lines.push_back(line);
        // A submenu's entries follow their parent one level deeper, at two spaces per level.
        describe(item.items, depth + 1, lines);
    }
}

std::vector<std::string> describe(const Menu& menu)
{
    std::vector<std::string> lines;
    describe(menu.items, 0, lines);
    return lines;
}

// Builds the line describe() makes for a predefined item one level down, the only depth at which
// this file expects such items.
std::string predefined(PredefinedItem item, std::string_view text)
{
    return "  <" + std::to_string(static_cast<int>(item)) + ">|" + std::string(text);
}

TEST(BuildAppMenu, TheFiveSubmenusWithTheirIdsLabelsAndAccelerators)
{
    WebApp w;
    auto menu = build_app_menu(w.app());
    ASSERT_TRUE(menu) << menu.error().text;
    EXPECT_TRUE(framework::validate_menu(*menu));
    // Top-level submenus have an empty id, hence "|File". The exception is the Window submenu,
    // whose id is window_menu; it ends at its separator because no window entries have been added
    // yet.
    const std::vector<std::string> expected{
        "|File",
        "  new_window|New Window|CmdOrCtrl+N",
        "  ---",
        "  print|Print…|CmdOrCtrl+P",
        "  ---",
        predefined(PredefinedItem::CloseWindow, "Close Window"),
        "  ---",
        "  quit|Quit Zelmar",
        "|Edit",
        predefined(PredefinedItem::Undo, "Undo"),
        predefined(PredefinedItem::Redo, "Redo"),
        "  ---",
        predefined(PredefinedItem::Cut, "Cut"),
        predefined(PredefinedItem::Copy, "Copy"),
        predefined(PredefinedItem::Paste, "Paste"),
        predefined(PredefinedItem::SelectAll, "Select All"),
        "|View",
        "  reload|Reload Page|CmdOrCtrl+R",
        "  back|Back",
        "  forward|Forward",
        "  ---",
        "  zoom_reset|Actual Size|CmdOrCtrl+0",
        "  zoom_in|Zoom In|CmdOrCtrl+=",
        "  zoom_out|Zoom Out|CmdOrCtrl+-",
        "window_menu|Window",
        predefined(PredefinedItem::Minimize, "Minimize"),
        predefined(PredefinedItem::Maximize, "Zoom"),
        "  ---",
        "|Help",
        "  help|Zelmar Help",
    };
    EXPECT_EQ(describe(*menu), expected);
    // Building the menu also sets up the WindowMenu state, which is empty until windows are
    // listed.
    auto window_menu = w.app().try_state<WindowMenu>();
    ASSERT_TRUE(window_menu);
    EXPECT_TRUE(window_menu->entries.empty());
}

TEST(BuildAppMenu, LabelsComeInTheUsersLanguage)
{
    struct Case {
        i18n::Lang lang;
        std::vector<std::string> submenus;
        std::string quit, zoom_window;
    };
    const Case cases[] = {
        {i18n::Lang::Nl, {"Bestand", "Bewerken", "Weergave", "Venster", "Help"}, "Stop Zelmar", "Zoom"},
        {i18n::Lang::Fr, {"Fichier", "Édition", "Présentation", "Fenêtre", "Aide"}, "Quitter Zelmar", "Agrandir"},
        {i18n::Lang::En, {"File", "Edit", "View", "Window", "Help"}, "Quit Zelmar", "Zoom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.lang));
        WebApp w;
        *w.app().state<i18n::Lang>() = c.lang;
        auto menu = build_app_menu(w.app());
        ASSERT_TRUE(menu);
        std::vector<std::string> submenus;
        for (const auto& item : menu->items)
            submenus.push_back(item.text);
        EXPECT_EQ(submenus, c.submenus);
        EXPECT_EQ(framework::find_item(*menu, "quit")->text, c.quit);
        // items[3] is the Window submenu and items[1] is its Maximize entry, labelled "Zoom"
        // except in French.
        EXPECT_EQ(menu->items[3].items[1].text, c.zoom_window);
    }
}

TEST(MenuItemOf, RefusesAnAcceleratorThatDoesNotRead)
{
    // A modifier the parser does not know makes menu_item fail, and the message names both the
    // accelerator and the bad part.
    auto item = menu_item(i18n::Lang::En, "x", i18n::UiLabel::ZoomIn, "Hyper+Q");
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error().text, "the accelerator Hyper+Q has an unknown modifier Hyper");
}

TEST(WindowMenuOrder, MainFirstThenTheLabelsAsBytes)
{
    struct Case {
        std::string_view a, b;
        bool before;
    };
    // main comes before any other label but not before itself. Other labels compare as bytes, so
    // "w10" sorts before "w2", and a label starting with byte 0xC3 sorts after "z".
    const Case cases[] = {
        {"main", "w1", true}, {"w1", "main", false}, {"main", "main", false}, {"w10", "w2", true},
        {"w2", "w10", false}, {"w1", "w10", true},   {"Main", "main", false}, {"main2", "w1", true},
        {"\xc3\xa9", "z", false},
    };
    for (auto [a, b, before] : cases) {
        SCOPED_TRACE(std::string(a) + " " + std::string(b));
        EXPECT_EQ(window_menu_order(a, b), before);
    }
}

// The program's application with its menu installed and the windows wired
// to the Window menu, as the set-up step leaves them.
class AppMenuTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Drops log messages left over from earlier code, so each test sees only its own.
        take_messages(log_target);
        auto menu = build_app_menu(w.app());
        ASSERT_TRUE(menu);
        ASSERT_TRUE(w.app().set_menu(std::move(*menu)));
        // From here on, every change to the window list posts a Window menu rebuild.
        w.app().manage(
            std::make_shared<windows::WindowListHooks>(windows::WindowListHooks{.on_change = schedule_window_menu_rebuild}));
    }

    std::vector<std::string> window_entries()
    {
        // Runs the posted rebuilds first; otherwise the model would still show the state before
        // the last change.
        w.backend().run_pending();
        auto model = w.backend().menu()->model;
        std::vector<std::string> lines;
        // Only check items are window entries, so Minimize, Zoom and the separator are skipped.
        for (const auto& item : framework::find_item(model, window_submenu_id)->items)
            if (item.kind == MenuItem::Kind::Check)
                lines.push_back(item.id + " " + item.text + (item.checked ? " [x]" : " [ ]"));
        return lines;
    }

    framework::headless::HeadlessWindow* open(const std::string& title)
    {
        auto window = windows::open_extra_window(w.app(), *Url::parse("https://app.zelmar.be/"));
        EXPECT_TRUE(window);
        auto* view = w.backend().window(window->label());
        view->document_title(title);
        return view;
    }

    static constexpr std::string_view log_target = "zelmar_desktop::menu";
    WebApp w;
};

TEST_F(AppMenuTest, TheWindowMenuListsMainThenTheOthersByLabelWithTheFocusedOneChecked)
{
    w.main->document_title("Agenda");
    // Starting the counter at 1 names the ten windows w1 to w10.
    windows::window_counter() = 1;
    for (int i = 1; i <= 10; ++i)
        open("Window " + std::to_string(i));
    for (int i = 3; i <= 9; ++i)
        ASSERT_TRUE(w.backend().window("w" + std::to_string(i))->request_close());
    ASSERT_TRUE(w.app().window("main")->hide());
    // Reading w2's title now fails, so its entry shows an empty title, hence two spaces. main
    // stays listed though hidden, w10 (opened last) is the checked one, and w2 follows w10 in byte
    // order.
    w.backend().window("w2")->failures["title"] = "gone";

    // Each change posted its own rebuild; the last one shows the windows now.
    EXPECT_EQ(window_entries(), (std::vector<std::string>{"window:main Agenda [ ]", "window:w1 Window 1 [ ]",
                                                          "window:w10 Window 10 [x]", "window:w2  [ ]"}));

    // A window that closes leaves the menu at the next rebuild.
    ASSERT_TRUE(w.backend().window("w10")->request_close());
    // The rebuild is requested explicitly and runs inside window_entries.
    schedule_window_menu_rebuild(w.app());
    EXPECT_EQ(window_entries(), (std::vector<std::string>{"window:main Agenda [ ]", "window:w1 Window 1 [ ]",
                                                          "window:w2  [ ]"}));
}

TEST_F(AppMenuTest, ARebuildIsPostedNeverDoneInPlace)
{
    w.main->document_title("Agenda");
    w.backend().run_pending();
    auto changes = w.backend().menu()->changes.size();
    schedule_window_menu_rebuild(w.app());
    schedule_window_menu_rebuild(w.app());
    // Both calls only post their work, so the menu is unchanged until the pending tasks run.
    EXPECT_EQ(w.backend().menu()->changes.size(), changes);
    w.backend().run_pending();
    // Each call rebuilt once: the entry of "main" removed and appended twice.
    EXPECT_EQ(w.backend().menu()->changes.size(), changes + 4);

    // Before the menu exists, a rebuild does nothing.
    WebApp bare;
    // bare never got set_menu, so there is nothing to rebuild and no menu is created.
    rebuild_window_menu(bare.app());
    EXPECT_EQ(bare.backend().menu(), nullptr);
}

TEST_F(AppMenuTest, AWindowEntryBringsItsWindowForwardAndRebuilds)
{
    w.main->document_title("Agenda");
    windows::window_counter() = 1;
    auto* w1 = open("Other");
    // main is both hidden and minimized, so bringing it forward must undo both.
    ASSERT_TRUE(w.app().window("main")->hide());
    ASSERT_TRUE(w.app().window("main")->minimize());
    EXPECT_EQ(window_entries(), (std::vector<std::string>{"window:main Agenda [ ]", "window:w1 Other [x]"}));

    w.main->calls.clear();
    w.backend().choose_menu_item("window:main");  // the user's click marks the entry itself
    handle_menu_event(w.app(), "window:main");
    // The window is shown, then unminimized, then focused, in that order. The following rebuild
    // moves the check mark to main.
    EXPECT_EQ(w.main->calls, (std::vector<std::string>{"show", "unminimize", "set_focus"}));
    EXPECT_TRUE(w.main->visible && w.main->focused && !w.main->minimized);
    EXPECT_EQ(window_entries(), (std::vector<std::string>{"window:main Agenda [x]", "window:w1 Other [ ]"}));

    // The entry of a window that closed since, or of no label: only a rebuild.
    ASSERT_TRUE(w1->request_close());
    // "window:w1" names a window that has closed and "window:" names none. Neither is logged, yet
    // each one adds menu changes through a rebuild.
    for (auto id : {"window:w1", "window:"}) {
        SCOPED_TRACE(id);
        auto changes = w.backend().menu()->changes.size();
        handle_menu_event(w.app(), id);
        EXPECT_EQ(window_entries(), (std::vector<std::string>{"window:main Agenda [x]"}));
        EXPECT_GT(w.backend().menu()->changes.size(), changes);
    }
    EXPECT_TRUE(take_messages(log_target).empty());
}

TEST_F(AppMenuTest, ItemsActOnTheFocusedWindow)
{
    ASSERT_TRUE(w.app().window("main")->set_focus());
    // Two zoom_in and one zoom_out leave the factor at 1.1, both in the view and in the zoom the
    // program keeps for the window. "unknown" has no visible effect.
    for (auto id : {"back", "forward", "reload", "print", "help", "zoom_in", "zoom_in", "zoom_out", "unknown"})
        handle_menu_event(w.app(), id);
    EXPECT_EQ(w.main->scripts, (std::vector<std::string>{"history.back()", "history.forward()"}));
    EXPECT_EQ(w.main->reloads, 1);
    EXPECT_EQ(w.main->prints, 1);
    EXPECT_EQ(w.main->navigations, std::vector<std::string>{"https://app.zelmar.be/help"});
    EXPECT_NEAR(w.main->zoom_factor, 1.1, 1e-9);
    EXPECT_NEAR(windows::window_zoom(*w.app().window("main")), 1.1, 1e-9);
    handle_menu_event(w.app(), "zoom_reset");
    EXPECT_DOUBLE_EQ(w.main->zoom_factor, 1.0);

    // A print the web view refuses is logged; the other failures are dropped.
    w.main->failures["print"] = "no printer";
    w.main->failures["reload"] = "gone";
    // The print failure is logged with its reason; the reload failure is not logged at all.
    handle_menu_event(w.app(), "print");
    handle_menu_event(w.app(), "reload");
    EXPECT_EQ(take_messages(log_target), std::vector<std::string>{"print failed: no printer"});
}

TEST_F(AppMenuTest, HelpIsTheSitesHelpPageWhateverPathTheSiteHas)
{
    // The site URL has a path and a query, yet help still goes to /help at the site's root.
    WebApp other("https://app.zelmar.be/praktijk/agenda?x=1");
    ASSERT_TRUE(other.app().window("main")->set_focus());
    handle_menu_event(other.app(), "help");
    EXPECT_EQ(other.main->navigations, std::vector<std::string>{"https://app.zelmar.be/help"});
}

TEST_F(AppMenuTest, WithoutAFocusedWindowTheItemIsOnlyLogged)
{
    // No window was focused, so each item is only logged, in event order, and the window stays
    // untouched.
    for (auto id : {"zoom_in", "back", "print"})
        handle_menu_event(w.app(), id);
    EXPECT_EQ(take_messages(log_target),
              (std::vector<std::string>{"menu zoom_in: no focused window", "menu back: no focused window",
                                        "menu print: no focused window"}));
    EXPECT_TRUE(w.main->scripts.empty());
    EXPECT_EQ(w.main->prints, 0);
    EXPECT_DOUBLE_EQ(w.main->zoom_factor, 1.0);
}

TEST_F(AppMenuTest, NewWindowOpensTheSiteInAnExtraWindow)
{
    // The next extra window takes the label w7 and opens at the site root, shown and focused.
    windows::window_counter() = 7;
    handle_menu_event(w.app(), "new_window");
    auto* opened = w.backend().window("w7");
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->current_url, "https://app.zelmar.be/");
    EXPECT_TRUE(opened->visible && opened->focused);

    // A failed window creation is logged with the backend's reason.
    w.backend().failures["create_window"] = "no display";
    handle_menu_event(w.app(), "new_window");
    EXPECT_EQ(take_messages(log_target), std::vector<std::string>{"new window failed: no display"});
}

TEST_F(AppMenuTest, QuitEndsTheProgramWithCodeZero)
{
    handle_menu_event(w.app(), "quit");
    // Quit is posted, so the exit code is set only once the pending tasks run.
    w.backend().run_pending();
    EXPECT_EQ(w.backend().exit_code, 0);
}

}  // namespace
}  // namespace zelmar::menu
