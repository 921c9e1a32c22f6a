/*
 * Tests the menu layer in three parts: parsing accelerator text, validating a menu tree, and
 * driving an application menu and a tray menu through an App built on the headless backend. The
 * fixture builds one App per test, with a menu-event handler that records each chosen id in
 * `chosen`. Changes made through a returned menu handle are checked twice: against the handle's
 * own model and against the model the headless backend received. A backend refusal is injected
 * through the backend menu's `failures` map, to show that a refused change leaves the handle's
 * model as it was.
 */
#include "framework/menu_model.h"

#include <gtest/gtest.h>

#include "framework/app.h"
#include "framework/headless/headless_backend.h"

namespace zelmar::framework {
namespace {

// Each case pairs a text with the accelerator it should give, or with nullopt where parsing must
// fail. The table shows four rules: the key is upper-cased ("n" reads as "N"), a lone "+" after a
// modifier is itself the key, a bare key such as F5 needs no modifier, and an empty key, an
// unknown modifier or extra text after "++" are refused.
TEST(Accelerator, Reads)
{
    struct Case {
        std::string text;
        std::optional<Accelerator> want;
    };
    const Case cases[] = {
        {"CmdOrCtrl+N", Accelerator{.ctrl = true, .key = "N"}},
        {"CmdOrCtrl+n", Accelerator{.ctrl = true, .key = "N"}},
        {"CmdOrCtrl+=", Accelerator{.ctrl = true, .key = "="}},
        {"CmdOrCtrl+-", Accelerator{.ctrl = true, .key = "-"}},
        {"CmdOrCtrl+0", Accelerator{.ctrl = true, .key = "0"}},
        {"CmdOrCtrl++", Accelerator{.ctrl = true, .key = "+"}},
        {"Ctrl+Shift+Z", Accelerator{.ctrl = true, .shift = true, .key = "Z"}},
        {"Alt+F4", Accelerator{.alt = true, .key = "F4"}},
        {"F5", Accelerator{.key = "F5"}},
        {"", std::nullopt},
        {"Ctrl+", std::nullopt},
        {"Hyper+N", std::nullopt},
        {"Ctrl++N", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parse_accelerator(c.text);
        // On a mismatch the message shows either the parsed key or the error text, so a failing
        // case says what the parser made of the text.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? got->key : got.error().text);
        if (got) {
            EXPECT_EQ(*got, *c.want);
        }
    }
}

TEST(MenuModel, Validates)
{
    // Wraps the given items under a single File submenu, because validate_menu takes a whole Menu.
    // Each failing case below gets its own error text: an empty id, an id used by both a normal
    // and a check item, and an unknown modifier.
    auto file = [](std::vector<MenuItem> items) { return Menu{{MenuItem::submenu("file", "File", std::move(items))}}; };
    EXPECT_TRUE(validate_menu(file({MenuItem::normal("new_window", "New Window", "CmdOrCtrl+N"), MenuItem::separator(),
                                    MenuItem::predefined_item(PredefinedItem::CloseWindow, "Close Window")})));
    EXPECT_EQ(validate_menu(file({MenuItem::normal("", "Print")})).error().text, "the menu item \"Print\" has no id");
    EXPECT_EQ(validate_menu(file({MenuItem::normal("print", "Print"), MenuItem::check("print", "x", true)})).error().text,
              "the menu id print is used twice");
    EXPECT_EQ(validate_menu(file({MenuItem::normal("print", "Print", "Hyper+P")})).error().text,
              "the accelerator Hyper+P has an unknown modifier Hyper");
}

// The handler asserts that it runs on the main thread, so menu events delivered by the backend
// must be dispatched there before they are recorded in `chosen`.
struct MenuFixture : ::testing::Test {
    void SetUp() override
    {
        auto built = AppBuilder()
                         .on_menu_event([this](AppHandle& app, const std::string& id) {
                             EXPECT_TRUE(app.is_main_thread());
                             chosen.push_back(id);
                         })
                         .build(backend, Context{});
        ASSERT_TRUE(built);
        // The App is held in an optional so it can be constructed here, and only once build
        // succeeded. The handler captures `this`, so the fixture must outlive the App.
        app.emplace(std::move(*built));
    }
    std::shared_ptr<headless::HeadlessBackend> backend = std::make_shared<headless::HeadlessBackend>();
    std::optional<App> app;
    std::vector<std::string> chosen;
};

TEST_F(MenuFixture, ApplicationMenuChangesAndEvents)
{
    // No menu exists until set_menu is called, so menu() starts empty.
    EXPECT_FALSE(app->menu());
    auto menu = app->set_menu(Menu{{
        MenuItem::submenu("file", "File", {MenuItem::normal("quit", "Quit Zelmar")}),
        MenuItem::submenu("window", "Window",
                          {MenuItem::predefined_item(PredefinedItem::Minimize, "Minimize"), MenuItem::separator()}),
    }});
    ASSERT_TRUE(menu) << menu.error().text;
    ASSERT_TRUE(app->menu());
    ASSERT_NE(backend->menu(), nullptr);

    // The Window menu's rebuild: entries appended, checked, removed.
    EXPECT_TRUE(menu->append("window", MenuItem::check("window:main", "Zelmar", true)));
    EXPECT_TRUE(menu->append("window", MenuItem::check("window:w1", "Agenda", false)));
    EXPECT_TRUE(menu->set_checked("window:w1", true));
    EXPECT_TRUE(menu->remove("window:main"));
    // The id window:w1 is still present, so a second append with that id is refused.
    EXPECT_EQ(menu->append("window", MenuItem::check("window:w1", "again", false)).error().text,
              "a menu item with the id window:w1 exists already");
    EXPECT_EQ(menu->set_checked("quit", true).error().text, "the menu item quit is not a check item");
    EXPECT_EQ(menu->set_text("nothing", "x").error().text, "no menu item nothing");

    // After two appends and one removal, the Window submenu holds Minimize, the separator and
    // window:w1. That gives three items, with window:w1 last and checked by the earlier
    // set_checked.
    auto model = menu->model().value();
    const auto& window_items = find_item(model, "window")->items;
    ASSERT_EQ(window_items.size(), 3u);
    EXPECT_EQ(window_items[2].id, "window:w1");
    EXPECT_TRUE(window_items[2].checked);
    // `items[1]` is the Window submenu in the backend's own copy of the menu.
    EXPECT_EQ(backend->menu()->model.items[1].items.size(), 3u) << "the backend got the same changes";

    // A change the backend refuses leaves the model as it was.
    backend->menu()->failures["set_text"] = "menu gone";
    EXPECT_EQ(menu->set_text("quit", "Stop").error().text, "menu gone");
    EXPECT_EQ(find_item(menu->model().value(), "quit")->text, "Quit Zelmar");

    // Ids reach the app's handler even when no item has them, as "unknown" shows, so the handler
    // must cope with ids it does not know.
    backend->choose_menu_item("quit");
    backend->choose_menu_item("unknown");
    EXPECT_EQ(chosen, (std::vector<std::string>{"quit", "unknown"}));
}

TEST_F(MenuFixture, TrayEventsAndChanges)
{
    // Records the tray's own callbacks in order, kept apart from the fixture's `chosen` list.
    std::vector<std::string> events;
    auto tray = app->create_tray({
        .id = "zelmar",
        .tooltip = "Zelmar",
        .menu = Menu{{MenuItem::normal("tray_status", "Not paired yet").disabled(), MenuItem::normal("quit", "Quit")}},
        .on_event =
            [&](const TrayEvent& event) {
                events.push_back(event.button == TrayEvent::Button::Left ? "left click" : "other click");
            },
        .on_menu_event = [&](const std::string& id) { events.push_back("menu " + id); },
    });
    ASSERT_TRUE(tray) << tray.error().text;
    // A second tray with the same id is refused, so tray ids are unique within one App.
    EXPECT_EQ(app->create_tray({.id = "zelmar"}).error().text, "a tray icon with the id zelmar exists already");
    auto* native = backend->tray("zelmar");
    ASSERT_NE(native, nullptr);
    // With menu_on_left_click false, a left click reaches on_event as a click instead of opening
    // the menu.
    EXPECT_FALSE(native->menu_on_left_click);
    EXPECT_FALSE(native->menu.items[0].enabled);

    // click() with no button counts as a left click, as the first recorded event shows.
    native->click();
    native->click(TrayEvent::Button::Right);
    native->choose("quit");
    EXPECT_EQ(events, (std::vector<std::string>{"left click", "other click", "menu quit"}));
    // A tray menu choice goes only to the tray's on_menu_event, never to the app-wide menu
    // handler, so `chosen` stays empty.
    EXPECT_TRUE(chosen.empty()) << "tray items go to the tray's handler";

    ASSERT_TRUE(app->tray("zelmar"));
    // The tooltip and the item text carry non-ASCII characters, which must arrive on the native
    // tray unchanged.
    EXPECT_TRUE(tray->set_tooltip("Zelmar · Paired as “Desk 1”"));
    EXPECT_EQ(native->tooltip, "Zelmar · Paired as “Desk 1”");
    EXPECT_TRUE(tray->menu().set_text("tray_status", "Paired as “Desk 1”"));
    EXPECT_EQ(native->menu.items[0].text, "Paired as “Desk 1”");
    // The tray's menu handle keeps its own model in step with the native copy.
    EXPECT_EQ(find_item(tray->menu().model().value(), "tray_status")->text, "Paired as “Desk 1”");
}

}  // namespace
}  // namespace zelmar::framework
