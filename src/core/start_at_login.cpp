/*
 * Detects a start at login by scanning the program's arguments for the autostart flag, and
 * registers the running executable as a login entry that passes that flag. run_autostart_step ties
 * the two to the settings: it does nothing once autostart_registered is true, else registers and
 * then saves the flag through the given saver, logging rather than returning each failure.
 */
#include "core/start_at_login.h"

#include <array>

#include "base/log.h"
#include "base/text.h"
#include "core/config.h"
#include "platform/autostart.h"

namespace zelmar {
namespace {

constexpr std::string_view log_target = "zelmar_desktop";

}  // namespace

bool started_at_login(std::span<const char* const> args)
{
    for (const char* arg : args) {
        // Null entries are skipped rather than read, so a span that takes in argv's closing null
        // pointer is accepted.
        if (arg != nullptr && std::string_view(arg) == autostart_argument)
            return true;
    }
    return false;
}

Status register_autostart()
{
    return register_autostart(platform::running_executable_path());
}

Status register_autostart(const std::optional<std::string>& executable)
{
    auto folder = platform::autostart_folder();
    if (!executable || !text::is_valid_utf8(*executable) || !folder)
        return fail("start at login is not supported here");
    const std::array<std::string_view, 2> argv = {*executable, autostart_argument};
    return platform::write_autostart_entry(*folder, config::identifier, config::product_name, argv);
}

void run_autostart_step(Settings& settings, const SettingsState::Saver& save)
{
    if (settings.autostart_registered)
        return;
    if (auto registered = register_autostart(); !registered) {
        log::info(log_target, "start at login not set: {}", registered.error().text);
        return;
    }
    // Set only after the entry is written, so a failed registration is tried again at the next
    // start.
    settings.autostart_registered = true;
    if (auto saved = save(settings); !saved)
        log::info(log_target, "settings not saved: {}", saved.error().text);
}

}  // namespace zelmar
