#pragma once

// The page side of the desktop bridge: the script that every web window runs
// at the start of each document of its top frame. It gives the site's pages
// `zelmarDesktop` and the built-in start page `zelmarStart`; any other page
// gets neither. Each method calls one page command through the framework's
// invoke function and hands back its promise unchanged.

#include <array>
#include <string>
#include <string_view>

#include "base/url.h"

namespace zelmar::bridge {

// What `zelmarDesktop.features` lists, in this order.
inline constexpr std::array<std::string_view, 13> bridge_features = {
    "openExternal", "openWindow", "captureWindow", "showDownload", "saveDownload", "printBlob", "workstation",
    "socialSignIn", "notifications", "badge",      "signOut",      "update",       "offlineCache",
};

// The script for a site: the site's address, its origin, the version, the
// platform word and the features go in as JSON.
std::string bridge_init_script(const Url& site);

}  // namespace zelmar::bridge
