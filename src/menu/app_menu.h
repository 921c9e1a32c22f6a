#pragma once

// The application menu: File, Edit, View, Window and Help in the user's
// language, with their accelerators. The program's own items act on the
// focused web window (navigation, printing, zoom), open an extra window or
// quit; the Edit items and the window items are the framework's predefined
// ones. The Window menu ends with one check entry per web window ("window:"
// and the label), "main" first and the others by label, the focused one
// checked; every creation, closing, retitling and focus change of a window
// schedules a rebuild of those entries on the main thread.
//
// Log records (target zelmar_desktop::menu, at info):
//   "new window failed: {}", "menu {}: no focused window", "print failed: {}"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/app.h"
#include "framework/menu_model.h"
#include "core/i18n/texts.h"

namespace zelmar::menu {

// The id of the Window submenu, to which the rebuild appends its entries.
inline constexpr std::string_view window_submenu_id = "window_menu";
// A Window menu entry's id: this and the window's label.
inline constexpr std::string_view window_entry_prefix = "window:";

// Registered by build_app_menu: the Window submenu and, behind its lock, the
// ids of the entries that the last rebuild put into it. Only the rebuild
// takes the lock, for the whole rebuild.
struct WindowMenu {
    const std::string submenu_id{window_submenu_id};
    std::mutex mutex;
    std::vector<std::string> entries;
};

// The menu of the five submenus, labelled in the registered Lang; registers
// WindowMenu. The framework's error when an item cannot be made. The caller
// installs it (AppHandle::set_menu).
Result<framework::Menu> build_app_menu(const framework::AppHandle& app);

// An enabled item with this id and the label's text in `lang`; the error of
// an accelerator that does not read.
Result<framework::MenuItem> menu_item(i18n::Lang lang, std::string id, i18n::UiLabel label,
                                      std::optional<std::string_view> accelerator);

// What choosing the item `id` of the application menu does; an id that no
// item has does nothing, but for the log line of a missing focused window.
// Main thread.
void handle_menu_event(const framework::AppHandle& app, std::string_view id);

// Posts one rebuild of the Window menu to the main thread and returns; every
// call posts its own. A failure to post is dropped. Any thread.
void schedule_window_menu_rebuild(const framework::AppHandle& app);
// The posted task.
void run_window_menu_rebuild(framework::AppHandle app);
// Replaces the Window menu's entries by one per web window, hidden ones
// included; nothing before build_app_menu ran. Failures drop an entry until
// the next rebuild. Main thread.
void rebuild_window_menu(const framework::AppHandle& app);

// "main" first, then the labels as byte strings ("w10" before "w2").
bool window_menu_order(std::string_view a, std::string_view b);

}  // namespace zelmar::menu
