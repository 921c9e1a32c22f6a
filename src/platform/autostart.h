#pragma once

// Starting the program when the user logs in: an XDG autostart entry, which
// the desktop session reads at log-in.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelmar::platform {

// The full path of the running executable, as the system names it (bytes, not
// necessarily UTF-8); none when the system cannot tell.
std::optional<std::string> running_executable_path();

// The folder of the session's autostart entries: "autostart" in the
// configuration folder; none when there is no configuration folder.
std::optional<std::filesystem::path> autostart_folder();

// The value of an entry's Exec key that runs `argv` exactly: each argument in
// double quotes with '"', '`', '$' and '\' escaped by a backslash and '%'
// doubled, the arguments separated by spaces, and then the whole escaped as a
// string value ('\' doubled; line feed, tab and carriage return as \n, \t, \r).
// Fails for an argument holding another control character, which an entry
// cannot carry.
Result<std::string> desktop_entry_exec(std::span<const std::string_view> argv);

// Writes "<app_id>.desktop" in `folder` (made when missing): an application
// entry named `name` that runs `exec` (an Exec value as desktop_entry_exec
// makes it), not in a terminal, with `extra_lines` ("Key=value") after. The
// file is replaced whole through a temporary sibling.
Status write_desktop_entry(const std::filesystem::path& folder, std::string_view app_id, std::string_view name,
                           std::string_view exec, std::span<const std::string> extra_lines);

// Writes "<app_id>.desktop" in `folder` (made when missing), enabled, starting
// `argv` under the name `name`. The file is replaced whole through a
// temporary sibling, so a crash leaves the old entry or the new one. Errors
// carry the system's description of the failure.
Status write_autostart_entry(const std::filesystem::path& folder, std::string_view app_id, std::string_view name,
                             std::span<const std::string_view> argv);

}  // namespace zelmar::platform
