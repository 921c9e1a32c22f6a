/*
 * Holds the fixed list of page command names, hands it out as a span, and builds the permission
 * manifest under the app manifest key from it.
 */
#include "core/app_manifest.h"

#include <array>
#include <string>
#include <vector>

namespace zelmar {

namespace {

// Kept in byte order, since page_commands returns this order as it is; adding a command also means
// raising the array's size.
constexpr std::array<std::string_view, 19> commands = {
    "capture_window",
    "install_update",
    "notifications_signed_in",
    "notifications_signed_out",
    "notifications_status",
    "offline_cache_read",
    "offline_cache_wipe",
    "offline_cache_write",
    "open_external",
    "open_window",
    "pair_workstation",
    "save_download",
    "set_badge",
    "set_notification_names",
    "show_download",
    "signed_out",
    "update_status",
    "workstation_signed_in",
    "workstation_status",
};

}  // namespace

std::span<const std::string_view> page_commands()
{
    return commands;
}

framework::Manifest app_manifest()
{
    // The string views are copied into owned strings for the manifest.
    return framework::command_manifest(std::string(framework::app_manifest_key),
                                       std::vector<std::string>(commands.begin(), commands.end()));
}

}  // namespace zelmar
