#pragma once

// The tray icon "zelmar" and its menu: four status lines of the workstation
// (pairing, card reader, printer, last card read), "Open Zelmar", connect or
// unpair, the check item "open the window at login", "open the log", the
// update entry and "quit". A left click on the icon brings the main window
// forward and never opens the menu.
//
// The texts that change are computed on the caller's thread (the workstation's
// and the update's threads) and set on the main thread, in the order they
// were posted; before build_tray ran, a posted change finds no TrayItems and
// changes nothing.
//
// Log records (target zelmar_desktop::tray, at info):
//   "log folder not opened: {}", "settings not saved: {}" (once per gathered
//   save, not per click: see core/settings_saves.h)

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/app.h"
#include "framework/tray_icon.h"
#include "core/i18n/texts.h"
#include "updates/updates.h"
#include "workstation/status.h"

namespace zelmar::tray {

inline constexpr std::string_view tray_id = "zelmar";

// The five texts of a status: the four lines and the connect-or-unpair entry.
struct TrayStatusTexts {
    std::string pairing;
    std::string reader;
    std::string printer;
    std::string last_read;
    std::string pairing_item;
    bool operator==(const TrayStatusTexts&) const = default;
};

// A paired computer whose name is not known (none, or empty) has the pairing
// line Msg::Paired, without a name.
TrayStatusTexts tray_status_texts(i18n::Lang lang, const workstation::WorkstationStatus& status);

// "Downloading version {version}…", "Restart to update to {version}",
// "Installing the update…", or "Zelmar {current}" in the other states.
std::string tray_update_text(i18n::Lang lang, const updates::UpdateStatus& status);

// Registered by build_tray: the ids of the six items whose texts change, in
// this order.
struct TrayItems {
    std::string pairing_line;
    std::string reader_line;
    std::string printer_line;
    std::string last_read_line;
    std::string pairing_item;
    std::string update_item;
};

// Creates the tray icon with its thirteen entries, the update entry from the
// registered Updates, and registers TrayItems; then shows the status of the
// registered Workstation, when there is one. Needs Lang, SettingsState and
// Updates (a missing one ends the program in the lookup);
// its entries need the framework's dialogs and opener, and the check item the
// SettingsSaves plug-in. The framework's error
// when the icon or its menu cannot be made. Main thread.
Status build_tray(const framework::AppHandle& app);

// Computes the texts of `status` here and posts them to the main thread.
// Any thread.
void refresh_tray_status(const framework::AppHandle& app, const workstation::WorkstationStatus& status);
void apply_tray_status(const framework::AppHandle& app, const TrayStatusTexts& texts);

// The update entry's text; enabled exactly in the state ready. Any thread.
void refresh_tray_update_item(const framework::AppHandle& app, const updates::UpdateStatus& status);
void apply_tray_update_item(const framework::AppHandle& app, const std::string& text, bool enabled);

// The framework's calls, on the main thread.
void on_tray_icon_event(const framework::AppHandle& app, const framework::TrayEvent& event);
void on_tray_menu_event(const framework::AppHandle& app, std::string_view id);

void reveal_log_file(const framework::AppHandle& app);
void start_install_now(const framework::AppHandle& app);
void toggle_open_window_at_login(const framework::AppHandle& app);
void pair_or_unpair_from_tray(const framework::AppHandle& app);
// On a thread of the dialog service.
void on_unpair_dialog_answer(const framework::AppHandle& app, bool confirmed);

}  // namespace zelmar::tray
