#pragma once

// Start at login: the program registers itself once to start when the user
// logs in, with the argument --autostart, and looks for that argument at every
// start to know whether the log-in or the user started it.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/settings.h"

namespace zelmar {

inline constexpr std::string_view autostart_argument = "--autostart";

// True when one of the arguments (the program's own path first, as main()
// gets them) is exactly "--autostart"; no prefix, case or other form counts.
bool started_at_login(std::span<const char* const> args);

// Registers the running executable to start at the user's log-in with
// --autostart, enabled, replacing an entry of ours that is there already.
// Fails with "start at login is not supported here" when the executable's
// path cannot be had or is not UTF-8, else with the system's description.
Status register_autostart();
// The same for a given executable path (none: the system could not tell).
Status register_autostart(const std::optional<std::string>& executable);

// The start-at-login step of start-up, on the settings as loaded. Does nothing
// when an earlier start registered already (the entry is then never checked
// or repaired); else registers, and on success sets `autostart_registered`
// and saves the settings with `save`. Failures are logged and never end
// start-up; the flag stays true after a failed save, so a later save records it.
void run_autostart_step(Settings& settings, const SettingsState::Saver& save = save_settings);

}  // namespace zelmar
