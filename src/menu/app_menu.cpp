/*
 * Builds the localized application menu, turns its item ids into actions, and keeps the Window
 * submenu's list of open windows current. The WindowMenu state made with the menu records which
 * entries were added, so each rebuild removes exactly those before appending one check item per
 * window, main first. Rebuilds are posted to the event loop rather than run in place. Actions on a
 * page go to whichever window has focus.
 */
#include "menu/app_menu.h"

#include <algorithm>

#include "base/log.h"
#include "core/site.h"
#include "updates/updates.h"
#include "windows/web_windows.h"
#include "windows/zoom.h"

namespace zelmar::menu {

namespace {

constexpr std::string_view log_target = "zelmar_desktop::menu";
// Zoom in and zoom out add or take this much from the window's current zoom, so 1.0 becomes 1.1 or
// 0.9.
constexpr double zoom_step = 0.1;

using framework::MenuItem;
using framework::PredefinedItem;
using i18n::UiLabel;

MenuItem predefined(i18n::Lang lang, PredefinedItem item, UiLabel label)
{
    return MenuItem::predefined_item(item, std::string(i18n::ui_text(lang, label)));
}

MenuItem submenu(i18n::Lang lang, std::string id, UiLabel label, std::vector<MenuItem> items)
{
    return MenuItem::submenu(std::move(id), std::string(i18n::ui_text(lang, label)), std::move(items));
}

// The action of an item that needs the focused window.
void act_on_focused_window(const framework::Window& window, std::string_view id, const Url& site)
{
    // An id not matched here does nothing.
    if (id == "back") {
        // A window that has closed meanwhile has nothing to do.
        (void)window.eval("history.back()");
    } else if (id == "forward") {
        (void)window.eval("history.forward()");
    } else if (id == "reload") {
        (void)window.reload();
    } else if (id == "print") {
        if (auto printed = window.print(); !printed)
            log::info(log_target, "print failed: {}", printed.error().text);
    } else if (id == "help") {
        // When the help path cannot be resolved against the site address, nothing is navigated.
        if (auto help = windows::resolve_site_path(site, "/help"))
            (void)window.navigate(help->href());
    } else if (id == "zoom_in") {
        windows::set_window_zoom(window, windows::window_zoom(window) + zoom_step);
    } else if (id == "zoom_out") {
        windows::set_window_zoom(window, windows::window_zoom(window) - zoom_step);
    } else if (id == "zoom_reset") {
        windows::set_window_zoom(window, 1.0);
    }
}

}  // namespace

Result<MenuItem> menu_item(i18n::Lang lang, std::string id, UiLabel label, std::optional<std::string_view> accelerator)
{
    // The accelerator is parsed only to check it. A bad one fails the whole menu through TRY, and
    // the text is kept as given.
    if (accelerator)
        TRY(framework::parse_accelerator(*accelerator));
    return MenuItem::normal(std::move(id), std::string(i18n::ui_text(lang, label)),
                            accelerator ? std::optional<std::string>(*accelerator) : std::nullopt);
}

Result<framework::Menu> build_app_menu(const framework::AppHandle& app)
{
    // The language must already be in the state registry.
    const i18n::Lang lang = *app.state<i18n::Lang>();

    std::vector<MenuItem> file{
        TRY(menu_item(lang, "new_window", UiLabel::NewWindow, "CmdOrCtrl+N")),
        MenuItem::separator(),
        TRY(menu_item(lang, "print", UiLabel::Print, "CmdOrCtrl+P")),
        MenuItem::separator(),
        predefined(lang, PredefinedItem::CloseWindow, UiLabel::CloseWindow),
    };
    file.push_back(MenuItem::separator());
    file.push_back(TRY(menu_item(lang, "quit", UiLabel::Quit, std::nullopt)));

    std::vector<MenuItem> edit{
        predefined(lang, PredefinedItem::Undo, UiLabel::Undo),
        predefined(lang, PredefinedItem::Redo, UiLabel::Redo),
        MenuItem::separator(),
        predefined(lang, PredefinedItem::Cut, UiLabel::Cut),
        predefined(lang, PredefinedItem::Copy, UiLabel::Copy),
        predefined(lang, PredefinedItem::Paste, UiLabel::Paste),
        predefined(lang, PredefinedItem::SelectAll, UiLabel::SelectAll),
    };

    std::vector<MenuItem> view{
        TRY(menu_item(lang, "reload", UiLabel::ReloadPage, "CmdOrCtrl+R")),
        TRY(menu_item(lang, "back", UiLabel::Back, std::nullopt)),
        TRY(menu_item(lang, "forward", UiLabel::Forward, std::nullopt)),
        MenuItem::separator(),
        TRY(menu_item(lang, "zoom_reset", UiLabel::ActualSize, "CmdOrCtrl+0")),
        TRY(menu_item(lang, "zoom_in", UiLabel::ZoomIn, "CmdOrCtrl+=")),
        TRY(menu_item(lang, "zoom_out", UiLabel::ZoomOut, "CmdOrCtrl+-")),
    };

    std::vector<MenuItem> window{
        predefined(lang, PredefinedItem::Minimize, UiLabel::Minimize),
        predefined(lang, PredefinedItem::Maximize, UiLabel::ZoomWindow),
    };
    // The separator is left last so that the window entries rebuild_window_menu appends come after
    // it.
    window.push_back(MenuItem::separator());

    std::vector<MenuItem> help{TRY(menu_item(lang, "help", UiLabel::AppHelp, std::nullopt))};

    // Until this is managed, rebuild_window_menu finds no WindowMenu and does nothing.
    app.manage(std::make_shared<WindowMenu>());

    // Only the Window submenu gets an id; the others get empty ones.
    return framework::Menu{{
        submenu(lang, {}, UiLabel::File, std::move(file)),
        submenu(lang, {}, UiLabel::Edit, std::move(edit)),
        submenu(lang, {}, UiLabel::View, std::move(view)),
        submenu(lang, std::string(window_submenu_id), UiLabel::Window, std::move(window)),
        submenu(lang, {}, UiLabel::Help, std::move(help)),
    }};
}

// Ids are tried in this order: quit, window entries, new_window, and last the actions that need
// the focused window.
void handle_menu_event(const framework::AppHandle& app, std::string_view id)
{
    if (id == "quit") {
        // A downloaded and verified update is installed first.
        updates::quit_with_update(app);
        return;
    }
    if (id.size() >= window_entry_prefix.size() && id.starts_with(window_entry_prefix)) {
        // The rest of the id after the prefix is the window label, as rebuild_window_menu builds
        // it.
        if (auto window = app.window(id.substr(window_entry_prefix.size()))) {
            // A window that has closed meanwhile has nothing to raise.
            (void)window->show();
            (void)window->unminimize();
            (void)window->set_focus();
        }
        // The menu is rebuilt even when the window is gone, so its stale entry is removed.
        schedule_window_menu_rebuild(app);
        return;
    }
    const Url site = app.state<Site>()->url;
    if (id == "new_window") {
        if (auto opened = windows::open_extra_window(app, site); !opened)
            log::info(log_target, "new window failed: {}", opened.error().text);
        return;
    }
    auto focused = windows::focused_window(app);
    // Without a focused window, the item is only logged.
    if (!focused) {
        log::info(log_target, "menu {}: no focused window", id);
        return;
    }
    act_on_focused_window(*focused, id, site);
}

// Posted rather than run here, so the rebuild happens later on the event loop.
void schedule_window_menu_rebuild(const framework::AppHandle& app)
{
    // A program on its way out has no menu left to rebuild.
    (void)app.post([app] { run_window_menu_rebuild(app); });
}

void run_window_menu_rebuild(framework::AppHandle app)
{
    rebuild_window_menu(app);
}

void rebuild_window_menu(const framework::AppHandle& app)
{
    auto window_menu = app.try_state<WindowMenu>();
    if (!window_menu)
        return;
    // The lock covers both the removal and the new entries, so two rebuilds cannot interleave
    // their lists.
    std::lock_guard lock(window_menu->mutex);
    auto menu = app.menu();
    for (const auto& entry : window_menu->entries)
        if (menu)
            // An entry already gone needs no removing.
            (void)menu->remove(entry);
    // The list is cleared even when no menu remains, so stale ids are never removed later.
    window_menu->entries.clear();
    if (!menu)
        return;

    auto windows = app.windows();
    std::sort(windows.begin(), windows.end(),
              [](const auto& a, const auto& b) { return window_menu_order(a.label(), b.label()); });
    for (const auto& window : windows) {
        // A window whose title or focus cannot be read is listed untitled and unchecked.
        std::string title = window.title().value_or(std::string());
        bool focused = window.is_focused().value_or(false);
        std::string id = std::string(window_entry_prefix) + window.label();
        // Only entries the menu accepted are recorded, so the next rebuild removes just those.
        if (menu->append(window_menu->submenu_id, MenuItem::check(id, std::move(title), focused)))
            window_menu->entries.push_back(std::move(id));
    }
}

// The main window sorts first and the rest follow in byte order: "main", "extra-10", "extra-2",
// since '1' is below '2'.
bool window_menu_order(std::string_view a, std::string_view b)
{
    bool a_other = a != windows::main_window_label;
    bool b_other = b != windows::main_window_label;
    if (a_other != b_other)
        return !a_other;
    // string_view compares as unsigned bytes (char_traits<char>::compare).
    return a < b;
}

}  // namespace zelmar::menu
