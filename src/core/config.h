#pragma once

// The program's built-in description: everything the framework is built from
// that is fixed when the program is built (names, version, plug-in settings,
// the embedded start page, the permission manifests and the window icon).
// Nothing here reads the environment, the command line or a file.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/assets.h"
#include "framework/tray_icon.h"

namespace zelmar::config {

inline constexpr std::string_view identifier = "be.zelmar.desktop";
inline constexpr std::string_view product_name = "Zelmar";
inline constexpr std::string_view version = "0.1.0";
inline constexpr std::string_view package_name = "zelmar-desktop";
// The platform word that pages and the service see ("windows" in the Windows form).
inline constexpr std::string_view platform_word = "linux";
// The scheme of the links that reach the running program.
inline constexpr std::string_view deep_link_scheme = "be.zelmar.desktop";
// The site when ZELMAR_SITE_URL is not set.
inline constexpr std::string_view builtin_site_url = "https://app.zelmar.be/";
// The folder whose files are embedded (start/index.html).
inline constexpr std::string_view front_end_folder = "start";

// The public key that update packages are signed with: the base64 form of a
// minisign public-key file (its comment line and its key line), set by the
// build (the CMake setting ZELMAR_UPDATE_PUBKEY). Update checks run only
// while it is not blank.
extern const std::string_view update_public_key;

// The side of the default window icon, in pixels. Desktops show window icons
// larger than the 32 pixels of a Windows large icon (the task switcher), and
// scale a larger picture down cleanly.
inline constexpr int window_icon_side = 128;

// The plug-in services' settings, one member per service:
// {"deep-link": {"desktop": {"schemes": ["be.zelmar.desktop"]}},
//  "updater": {"pubkey": ..., "requireSignedVersion": true, "windows": {"installMode": "passive"}}}
nlohmann::json plugin_config();

// The User-Agent of every request the program makes to the service:
// "zelmar-desktop/0.1.0 (linux)".
std::string user_agent();

// The embedded start page through the framework's asset interface: a lookup by
// exact key decompresses the stored stream into a new buffer each time.
class EmbeddedAssets final : public framework::Assets {
public:
    std::optional<framework::Bytes> get(std::string_view key) const override;
};

// The program's icon: a rounded square in the accent colour of the pages with
// a white "Z", straight RGBA, side × side pixels.
framework::Icon app_icon(int side);

// The application context. Its manifests are the program's own (__app-acl__)
// followed by the framework's and the plug-ins', each ordered by key. Cannot
// fail: everything in it is a constant.
framework::Context create_app_context();

}  // namespace zelmar::config
