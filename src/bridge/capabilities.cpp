/*
 * Builds the two permission sets that the framework checks before any page command reaches the
 * dispatcher. The site set matches by origin and window, while the start set matches local pages
 * in "main" only. A page outside both may call no command.
 */
#include "bridge/capabilities.h"

namespace zelmar::bridge {

framework::Capability site_capability(const Url& site)
{
    return {
        .identifier = "site",
        .description = "",
        .remote_urls = {site.origin().serialize() + "/*"},
        .local = false,
        .windows = {"*"},
        .permissions =
            {
                "core:webview:allow-print",
                "allow-open-external",
                "allow-open-window",
                "allow-capture-window",
                "allow-show-download",
                "allow-save-download",
                "allow-workstation-status",
                "allow-pair-workstation",
                "allow-workstation-signed-in",
                "allow-notifications-status",
                "allow-notifications-signed-in",
                "allow-notifications-signed-out",
                "allow-set-notification-names",
                "allow-set-badge",
                "allow-signed-out",
                "allow-update-status",
                "allow-install-update",
                "allow-offline-cache-write",
                "allow-offline-cache-wipe",
                "allow-offline-cache-read",
            },
    };
}

// Local pages only, with no remote URL, limited to the window "main": there the start page may
// read the offline cache and nothing else.
framework::Capability start_capability()
{
    return {
        .identifier = "start",
        .description = "",
        .remote_urls = {},
        .local = true,
        .windows = {"main"},
        .permissions = {"allow-offline-cache-read"},
    };
}

}  // namespace zelmar::bridge
