#pragma once

// The program's windows. Each is one framework window with one web view,
// known by its label: "main", made once at set-up on the start page, and
// "w1", "w2", ... for every other window. create_app_window makes all of
// them, so that every window has the same attributes, the page bridge and the
// same hooks. The bridge sits above the windows and hands them its part at
// set-up (BridgeHooks). The helpers here bring the main window forward, find
// the focused window and turn a path of the site into an address.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"
#include "framework/app.h"
#include "framework/window.h"

namespace zelmar::windows {

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view window_title = "Zelmar";
inline constexpr framework::Size window_inner_size{1280, 820};
inline constexpr framework::Size window_min_inner_size{375, 600};

enum class Visibility { Hidden, Shown };

// What a page asked of its popup, for a window made for it.
struct PopupGeometry {
    // The window whose page asked; the popup's web view is related to its.
    std::string opener;
    std::optional<framework::Position> position;
    std::optional<framework::Size> inner_size;
};

// The number of the next extra window, process-wide, starting at 1; taking a
// number and counting on is one atomic step, so no two windows of a run get
// the same label, also after a window closed.
std::atomic<std::uint32_t>& window_counter();
// "w" followed by the next number of window_counter().
std::string next_window_label();

// What the page bridge gives every window: the script for the site that its
// top frame runs at the start of each document, and the hook of the
// downloads its web view makes itself. Registered by the set-up step before
// the first window is made; a window made without it is a program bug.
struct BridgeHooks {
    std::function<std::string(const Url& site)> init_script;
    std::function<bool(const framework::Window&, framework::DownloadEvent&)> on_download;
};

// Makes a window on `url` (a built-in page or an outside address), titled
// "Zelmar", 1280 × 820 (a popup's requested size and place replace these),
// at least 375 × 600, with the bridge script for the site in its top frame
// and the bridge's download hook (BridgeHooks), opened at the saved zoom.
// The framework's error when the window cannot be built; nothing is then
// left to undo. Any thread.
Result<framework::Window> create_app_window(const framework::AppHandle& app, std::string label,
                                            framework::WindowUrl url, std::optional<PopupGeometry> popup,
                                            Visibility visibility);

// A new visible window "w{n}" on `url`, given the focus. Any thread.
Result<framework::Window> open_extra_window(const framework::AppHandle& app, const Url& url);

// Shows "main", un-minimises it and gives it the focus, each step whatever
// the one before gave; nothing when there is no "main".
void show_main_window(const framework::AppHandle& app);

// The first of the program's windows that has the focus; none when another
// program is in front.
std::optional<framework::Window> focused_window(const framework::AppHandle& app);

// The address on the site of an absolute path ("/agenda"). None for a path
// that is empty, does not begin with "/", begins with "//", holds a
// backslash, or resolves to another origin.
std::optional<Url> resolve_site_path(const Url& site, std::string_view path);

// The document's title became the window's title.
void on_title_changed(const framework::Window& window, const std::string& title);

// Who hears that the list of windows changed: the Window menu, which lists
// the windows by title and marks the focused one. Registered by the set-up
// step once the menu exists; until then a change tells no one.
struct WindowListHooks {
    // Returns at once (it only posts the rebuild). Any thread.
    std::function<void(const framework::AppHandle&)> on_change;
};

// A window was made, closed or renamed, or the focus moved: calls the
// registered WindowListHooks.
void window_list_changed(const framework::AppHandle& app);

}  // namespace zelmar::windows
