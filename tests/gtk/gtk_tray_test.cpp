// The GTK backend's tray icon: a StatusNotifierItem with its dbusmenu on the
// private session bus, read and clicked as a tray host does, with a watcher
// that comes and goes.

#include <gtest/gtest.h>

#include "framework/gtk/dbus_menu.h"
#include "gtk/gtk_harness.h"
#include "support/fake_desktop_bus.h"
#include "support/tray_client.h"

namespace zelmar::testing {
namespace {

using framework::Menu;
using framework::MenuItem;
using framework::TrayEvent;

// Returns a TrayClient::Wait that waits by pumping the main context until done returns true or the
// timeout passes, so the tray served by this same process can answer the client while it waits.
TrayClient::Wait pumping()
{
    return [](const std::function<bool()>& done, std::chrono::milliseconds timeout) { return pump_until(done, timeout); };
}

class GtkTrayTest : public ::testing::Test {
protected:
    // The app must have started before any tray is created; a failed start stops the test before
    // its body runs.
    void SetUp() override { ASSERT_TRUE(app.start()); }

    // The icon is 2 by 3 pixels at 4 bytes each (2 * 3 * 4 = 24 bytes of 0xff), which is why the
    // item later reports icon_width 2 and icon_height 3.
    Result<framework::Tray> create()
    {
        framework::TraySpec spec;
        spec.id = "zelmar";
        spec.tooltip = "Zelmar";
        spec.icon = framework::Icon{std::vector<std::uint8_t>(2 * 3 * 4, 0xff), 2, 3};
        // The first entry is disabled and holds an underscore and markup-like text, so the tests
        // can check that a label is shown as written; the check entry starts out checked.
        spec.menu = Menu{{
            MenuItem::normal("line", "Printer: Zebra_GK420 <b>&amp;</b>").disabled(),
            MenuItem::separator(),
            MenuItem::normal("tray_open", "Open Zelmar"),
            MenuItem::check("tray_open_at_login", "Open the window at login", true),
            MenuItem::normal("quit", "Quit Zelmar"),
        }};
        // Icon clicks land in events and menu choices land in chosen, each in call order, which
        // the click test compares against.
        spec.on_event = [this](const TrayEvent& event) { events.push_back(event); };
        spec.on_menu_event = [this](const std::string& id) { chosen.push_back(id); };
        return app.app->create_tray(std::move(spec));
    }

    GtkTestApp app;
    std::vector<TrayEvent> events;
    std::vector<std::string> chosen;
};

// Each underscore is doubled, so the three underscores of "__a_" become six; a text with no
// underscore, even with non-ASCII quotes, comes back unchanged.
TEST(DbusMenuLabel, DoublesEveryUnderscore)
{
    EXPECT_EQ(framework::gtk::dbus_menu_label("Zebra_GK420"), "Zebra__GK420");
    EXPECT_EQ(framework::gtk::dbus_menu_label("__a_"), "____a__");
    EXPECT_EQ(framework::gtk::dbus_menu_label("Gekoppeld als “Balie”"), "Gekoppeld als “Balie”");
}

TEST_F(GtkTrayTest, TheItemRegistersWhenAWatcherAppearsAndAgainWhenItComesBack)
{
    auto tray = create();
    ASSERT_TRUE(tray) << tray.error().text;
    pump_for(200ms);  // no watcher on the bus: nothing to register with, and no harm

    std::string name;
    {
        // The watcher lives only inside this block, so the bus has no watcher once the block ends;
        // the second watcher must then receive a new registration under the same name.
        FakeStatusNotifierWatcher watcher;
        ASSERT_TRUE(pump_until([&] { return watcher.registered().size() == 1; }));
        name = watcher.registered()[0];
        EXPECT_TRUE(name.starts_with("org.kde.StatusNotifierItem-")) << name;
    }
    FakeStatusNotifierWatcher again;
    ASSERT_TRUE(pump_until([&] { return again.registered().size() == 1; }));
    EXPECT_EQ(again.registered()[0], name);

    TrayClient client(name, pumping());
    auto item = client.item();
    ASSERT_TRUE(item) << item.error().text;
    EXPECT_EQ(item->id, "zelmar");
    EXPECT_EQ(item->title, "Zelmar");
    EXPECT_EQ(item->status, "Active");
    EXPECT_EQ(item->tooltip, "Zelmar");
    EXPECT_FALSE(item->item_is_menu) << "a left click activates, it does not open the menu";
    // The menu is served at its own object path, which is where the client reads the layout in the
    // tests below.
    EXPECT_EQ(item->menu, "/MenuBar");
    EXPECT_EQ(item->icon_width, 2);
    EXPECT_EQ(item->icon_height, 3);
}

TEST_F(GtkTrayTest, TheMenuShowsItsEntriesAsWrittenAndFollowsEveryChange)
{
    FakeStatusNotifierWatcher watcher;
    auto tray = create();
    ASSERT_TRUE(tray) << tray.error().text;
    ASSERT_TRUE(pump_until([&] { return watcher.registered().size() == 1; }));
    TrayClient client(watcher.registered()[0], pumping());

    auto layout = client.layout();
    ASSERT_TRUE(layout) << layout.error().text;
    // In tray_menu_lines a disabled entry gets "(off)", the separator becomes "---" and a checked
    // entry ends in "[x]", all with the single underscore the page wrote.
    EXPECT_EQ(tray_menu_lines(layout->second),
              (std::vector<std::string>{"(off) Printer: Zebra_GK420 <b>&amp;</b>", "---", "Open Zelmar",
                                        "Open the window at login [x]", "Quit Zelmar"}));
    // The raw dbusmenu label has the underscore doubled while the shown line keeps one; the entity
    // and tags stay literal text.
    EXPECT_EQ(layout->second[0].label, "Printer: Zebra__GK420 <b>&amp;</b>");

    // The update count is taken before the changes, so wait_layout_update waits for an update that
    // comes after them and not for one already seen.
    std::size_t seen = client.layout_updates();
    // A 2000-character line with non-ASCII quotes checks that a long text reaches the host intact.
    const std::string long_line = "Paired as “" + std::string(2000, 'x') + "”";
    ASSERT_TRUE(tray->menu().set_text("line", long_line));
    ASSERT_TRUE(tray->menu().set_enabled("quit", false));
    ASSERT_TRUE(client.wait_layout_update(seen));
    auto changed = client.layout();
    ASSERT_TRUE(changed);
    EXPECT_GT(changed->first, layout->first) << "a new revision";
    EXPECT_EQ(changed->second[0].shown, long_line);
    // Index 4 is "quit", because the separator also counts as an entry.
    EXPECT_FALSE(changed->second[4].enabled);
    EXPECT_EQ(changed->second[0].number, layout->second[0].number) << "an item keeps its number";

    ASSERT_TRUE(tray->set_tooltip("Zelmar · Paired as “Balie”"));
    // The new tooltip appears in the item's properties the next time they are read.
    EXPECT_EQ(client.item().value().tooltip, "Zelmar · Paired as “Balie”");
}

TEST_F(GtkTrayTest, ClicksReachTheHandlersAndACheckItemMarksItself)
{
    FakeStatusNotifierWatcher watcher;
    auto tray = create();
    ASSERT_TRUE(tray) << tray.error().text;
    ASSERT_TRUE(pump_until([&] { return watcher.registered().size() == 1; }));
    TrayClient client(watcher.registered()[0], pumping());

    ASSERT_TRUE(client.click("Open Zelmar"));
    ASSERT_TRUE(client.click("Printer: Zebra_GK420 <b>&amp;</b>"));  // disabled: nothing
    // The count is taken after the first two clicks, so the update waited for below has to come
    // from toggling the check entry.
    std::size_t seen = client.layout_updates();
    ASSERT_TRUE(client.click("Open the window at login"));
    // Only two handler calls arrive because the click on the disabled entry is dropped; chosen
    // holds the open and check ids in click order.
    ASSERT_TRUE(pump_until([&] { return chosen.size() == 2; }));
    EXPECT_EQ(chosen, (std::vector<std::string>{"tray_open", "tray_open_at_login"}));
    ASSERT_TRUE(client.wait_layout_update(seen));
    // The entry started checked, so after one click its toggle_state is 0, and the tray's own
    // model agrees that it is unchecked.
    EXPECT_EQ(client.entry("Open the window at login").value().toggle_state, 0);
    EXPECT_FALSE(framework::find_item(tray->menu().model().value(), "tray_open_at_login")->checked);
    EXPECT_FALSE(client.click(999)) << "no such entry";

    // Activate, context menu and secondary activate reach on_event as left, right and middle
    // buttons, in that order; only the first event's kind and state are checked.
    ASSERT_TRUE(client.activate());
    ASSERT_TRUE(client.context_menu());
    ASSERT_TRUE(client.secondary_activate());
    ASSERT_TRUE(pump_until([&] { return events.size() == 3; }));
    EXPECT_EQ(events[0].button, TrayEvent::Button::Left);
    EXPECT_EQ(events[0].kind, TrayEvent::Kind::Click);
    EXPECT_EQ(events[0].state, TrayEvent::ButtonState::Up);
    EXPECT_EQ(events[1].button, TrayEvent::Button::Right);
    EXPECT_EQ(events[2].button, TrayEvent::Button::Middle);
    EXPECT_EQ(chosen.size(), 2u) << "clicks on the icon are no menu events";
}

}  // namespace
}  // namespace zelmar::testing
