// The application menu as GTK menu bars on the windows of the GTK backend:
// labels, accelerators, changes, the items' events and the predefined items.

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include "framework/app_core.h"
#include "framework/gtk/gtk_internals.h"
#include "framework/gtk/gtk_menu_bar.h"
#include "framework/gtk/gtk_window.h"
#include "gtk/gtk_harness.h"
#include "support/http_server.h"

namespace zelmar::testing {
namespace {

using framework::Menu;
using framework::MenuItem;
using framework::PredefinedItem;

// Covers plain items with accelerators, separators, predefined items and a disabled item. Only the
// Window submenu has an id, "window_menu", which the tests use to append entries.
Menu sample_menu()
{
    return Menu{{
        MenuItem::submenu("", "File",
                          {MenuItem::normal("new_window", "New Window", "CmdOrCtrl+N"), MenuItem::separator(),
                           MenuItem::normal("print", "Print…", "CmdOrCtrl+P"),
                           MenuItem::predefined_item(PredefinedItem::CloseWindow, "Close Window")}),
        MenuItem::submenu("", "Edit",
                          {MenuItem::predefined_item(PredefinedItem::SelectAll, "Select All"),
                           MenuItem::predefined_item(PredefinedItem::Cut, "Cut"),
                           MenuItem::predefined_item(PredefinedItem::Paste, "Paste")}),
        MenuItem::submenu("", "View",
                          {MenuItem::normal("zoom_in", "Zoom In", "CmdOrCtrl+="),
                           MenuItem::normal("zoom_out", "Zoom Out", "CmdOrCtrl+-"),
                           MenuItem::normal("back", "Back").disabled()}),
        MenuItem::submenu("window_menu", "Window",
                          {MenuItem::predefined_item(PredefinedItem::Minimize, "Minimize"), MenuItem::separator()}),
    }};
}

// Each test starts a fresh GtkTestApp and serves one page whose textarea holds "hello".
class GtkMenuBarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(app.start());
        site.route("GET", "/", HttpResponse::html("<!doctype html><title>page</title><textarea id=t>hello</textarea>"));
    }

    static std::vector<std::string> lines(const framework::Window& window) { return menu_bar_lines(window); }
    // Reads the backend's own registry of bars instead of the widget tree, so null means no bar
    // was made at all; the window must have a GtkNativeWindow.
    GtkWidget* bar(const framework::Window& window)
    {
        auto* native = dynamic_cast<framework::gtk::GtkNativeWindow*>(window.entry()->native.get());
        return app.backend.lock()->internals().menu_bars->bar_of(native->gtk_window());
    }

    // Declared before app, so members are destroyed in reverse order and the server outlives the
    // app and its windows.
    HttpServer site;
    GtkTestApp app;
};

TEST_F(GtkMenuBarTest, EveryWindowShowsTheMenuWithItsLabelsAndAccelerators)
{
    auto before = app.open("main", site.url("/"));
    ASSERT_TRUE(before) << before.error().text;
    EXPECT_EQ(bar(*before), nullptr) << "no bar before there is a menu";
    auto menu = app.app->set_menu(sample_menu());
    ASSERT_TRUE(menu) << menu.error().text;
    auto after = app.open("w1", site.url("/"));
    ASSERT_TRUE(after) << after.error().text;

    // CmdOrCtrl shows as Ctrl, and predefined items bring their own accelerators: Ctrl+W, Ctrl+A,
    // Ctrl+X, Ctrl+V and Ctrl+M.
    const std::vector<std::string> expected{
        "File",
        "  New Window [Ctrl+N]",
        "  ---",
        "  Print… [Ctrl+P]",
        "  Close Window [Ctrl+W]",
        "Edit",
        "  Select All [Ctrl+A]",
        "  Cut [Ctrl+X]",
        "  Paste [Ctrl+V]",
        "View",
        "  Zoom In [Ctrl+=]",
        "  Zoom Out [Ctrl+-]",
        "  Back (off)",
        "Window",
        "  Minimize [Ctrl+M]",
        "  ---",
    };
    EXPECT_EQ(lines(*before), expected) << "the window that was there already";
    EXPECT_EQ(lines(*after), expected) << "the window made later";

    // The Window menu's entries, with titles of any content shown as text.
    const std::string odd = "a_b <b>&amp;</b> \"quoted\" " + std::string(300, 'x');
    // odd mixes an underscore, markup, an entity, quotes and 300 characters, to check the title is
    // shown literally.
    ASSERT_TRUE(menu->append("window_menu", MenuItem::check("window:main", odd, true)));
    ASSERT_TRUE(menu->append("window_menu", MenuItem::check("window:w1", "Agenda", false)));
    ASSERT_TRUE(menu->set_text("print", "Afdrukken…"));
    ASSERT_TRUE(menu->set_enabled("back", true));
    ASSERT_TRUE(menu->set_checked("window:w1", true));
    ASSERT_TRUE(menu->remove("window:main"));
    ASSERT_TRUE(menu->append("window_menu", MenuItem::check("window:main", "Zelmar", false)));
    // Removing and re-appending window:main leaves two entries, so each window shows 18 lines:
    // Agenda with its mark at index 16, Zelmar unmarked at 17, on the window opened before the
    // menu too.
    for (auto* window : {&*before, &*after}) {
        auto shown = lines(*window);
        ASSERT_EQ(shown.size(), expected.size() + 2);
        EXPECT_EQ(shown[3], "  Afdrukken… [Ctrl+P]");
        EXPECT_EQ(shown[12], "  Back");
        EXPECT_EQ(shown[16], "  Agenda [x]");
        EXPECT_EQ(shown[17], "  Zelmar [ ]");
    }
    ASSERT_TRUE(menu->append("window_menu", MenuItem::check("window:w2", odd, false)));
    GtkWidget* entry = menu_bar_item(*after, {"Window", odd});
    ASSERT_NE(entry, nullptr);
    // Without underline handling "a_b" keeps its underscore rather than marking a mnemonic, and
    // the label's text equals odd exactly, so the markup is not parsed.
    EXPECT_FALSE(gtk_menu_item_get_use_underline(GTK_MENU_ITEM(entry)));
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(entry));
    ASSERT_TRUE(GTK_IS_LABEL(label));
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(label)), odd);

    // A window that closes takes its bar with it; the others keep theirs.
    ASSERT_TRUE(after->close());
    // Closing is asynchronous; the app forgets w1 only once the main context has run.
    ASSERT_TRUE(pump_until([&] { return !app.app->window("w1"); }));
    // A change after one window's bar has gone still succeeds and still reaches the remaining
    // window.
    EXPECT_TRUE(menu->set_text("print", "Print…"));
    EXPECT_EQ(lines(*before)[3], "  Print… [Ctrl+P]");
}

TEST_F(GtkMenuBarTest, ClicksAndAcceleratorsReportTheItemsIdsAndCheckItemsMarkThemselves)
{
    ASSERT_TRUE(app.app->set_menu(sample_menu()));
    auto window = app.open("main", site.url("/"));
    ASSERT_TRUE(window) << window.error().text;
    ASSERT_TRUE(app.wait_loaded(*window, site.url("/")));
    // An accelerator acts only on a window that is on the screen.
    EXPECT_TRUE(press_accelerator(*window, "<Control>n"));
    EXPECT_TRUE(press_accelerator(*window, "<Control>equal"));
    EXPECT_FALSE(press_accelerator(*window, "<Control>b"));
    EXPECT_TRUE(choose_menu_bar_item(*window, {"View", "Zoom Out"}));
    // Events arrive through the main context, so the test pumps until all three are there, in the
    // order the items were triggered.
    ASSERT_TRUE(pump_until([&] { return app.menu_events.size() >= 3; }));
    EXPECT_EQ(app.menu_events, (std::vector<std::string>{"new_window", "zoom_in", "zoom_out"}));

    auto menu = app.app->menu();
    ASSERT_TRUE(menu);
    ASSERT_TRUE(menu->append("window_menu", MenuItem::check("window:main", "Zelmar", false)));
    GtkWidget* entry = menu_bar_item(*window, {"Window", "Zelmar"});
    ASSERT_NE(entry, nullptr);
    // Activating the check item marks it, reports its id as the fourth event and sets the model's
    // checked flag.
    gtk_menu_item_activate(GTK_MENU_ITEM(entry));
    ASSERT_TRUE(pump_until([&] { return app.menu_events.size() >= 4; }));
    EXPECT_EQ(app.menu_events.back(), "window:main");
    EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(entry)));
    EXPECT_TRUE(framework::find_item(menu->model().value(), "window:main")->checked) << "the model follows the mark";

    // The program's own changes of the mark are no choice of the user's.
    ASSERT_TRUE(menu->set_checked("window:main", false));
    ASSERT_TRUE(menu->set_checked("window:main", true));
    // 100 ms gives any stray event time to arrive; the count must stay at four.
    pump_for(100ms);
    EXPECT_EQ(app.menu_events.size(), 4u);
}

TEST_F(GtkMenuBarTest, PredefinedItemsActOnTheViewAndTheWindowTheyBelongTo)
{
    ASSERT_TRUE(app.app->set_menu(sample_menu()));
    int close_requests = 0;
    framework::WindowHooks hooks;
    // Counts close requests and refuses each, so the window survives Ctrl+W.
    hooks.on_event = [&](const framework::Window&, framework::WindowEvent& event) {
        if (event.kind == framework::WindowEvent::Kind::CloseRequested) {
            ++close_requests;
            event.prevent_close();
        }
    };
    auto window = app.open("main", site.url("/"), hooks);
    ASSERT_TRUE(window) << window.error().text;
    ASSERT_TRUE(app.wait_loaded(*window, site.url("/")));
    // The textarea gets focus so the edit items below have a target in the page.
    ASSERT_TRUE(run_page_script(*window, "document.getElementById('t').focus(); return true;"));
    // Answers are JSON text, so an empty value reads as two quote marks, and a failed call as "?".
    auto text = [&] { return run_page_script(*window, "return document.getElementById('t').value;").value_or("?"); };

    ASSERT_TRUE(choose_menu_bar_item(*window, {"Edit", "Select All"}));
    ASSERT_TRUE(choose_menu_bar_item(*window, {"Edit", "Cut"}));
    // Select All then Cut empty the textarea; the two Pastes below put "hello" back twice, giving
    // "hellohello".
    ASSERT_TRUE(pump_until([&] { return text() == "\"\""; })) << text();
    ASSERT_TRUE(choose_menu_bar_item(*window, {"Edit", "Paste"}));
    ASSERT_TRUE(choose_menu_bar_item(*window, {"Edit", "Paste"}));
    ASSERT_TRUE(pump_until([&] { return text() == "\"hellohello\""; })) << text();

    // Close Window is the window's own close request, which the program may refuse.
    EXPECT_TRUE(press_accelerator(*window, "<Control>w"));
    // The request reached the hook once and was refused, so main still exists and no program event
    // was recorded.
    ASSERT_TRUE(pump_until([&] { return close_requests == 1; }));
    EXPECT_TRUE(app.app->window("main"));
    EXPECT_TRUE(app.menu_events.empty()) << "predefined items are no events of the program";
}

}  // namespace
}  // namespace zelmar::testing
