#pragma once

// Making this program the user's handler of URL schemes (deep links): a
// desktop entry "<app_id>.desktop" in the applications folder of the user's
// data folder, which declares x-scheme-handler/<scheme> for each scheme and
// starts the program with the link as its one argument, and the user's
// default for each of those types in mimeapps.list.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelmar::platform {

struct UrlSchemeRegistration {
    std::string app_id;  // "be.zelmar.desktop"
    std::string name;  // "Zelmar"
    std::vector<std::string> schemes;  // "be.zelmar.desktop"
    std::vector<std::string> argv;  // the program (and any fixed arguments); the link follows
    std::filesystem::path data_folder;  // $XDG_DATA_HOME
    std::filesystem::path config_folder;  // $XDG_CONFIG_HOME
};

// Writes the desktop entry and the defaults; each file is replaced whole, so
// a crash leaves the old one or the new one. The other entries of
// mimeapps.list stay as they were.
Status register_url_schemes(const UrlSchemeRegistration& registration);

// mimeapps.list with "<type>=<desktop_id>" set for each type in its
// "[Default Applications]" group (added at the end when missing); every other
// line, comment and group is kept as it was.
std::string with_default_applications(std::string_view mimeapps, const std::vector<std::string>& mime_types,
                                      std::string_view desktop_id);

}  // namespace zelmar::platform
