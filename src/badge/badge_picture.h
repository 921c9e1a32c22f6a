#pragma once

// The taskbar badge, drawn by the program itself: a red disc with white digits
// in a tiny built-in font ("1" to "9", "9+" above nine). Everything here is a
// pure function of the count, so any thread may call it; the framework hands
// the results to the desktop on the main thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace zelmar::badge {

constexpr int badge_side = 32;

// 32 × 32 pixels, 8-bit RGBA (straight alpha), rows from top to bottom.
using BadgePicture = std::array<std::uint8_t, badge_side * badge_side * 4>;

// "" for 0, the digit for 1 to 9, "9+" for anything above.
std::string badge_text(std::uint32_t count);

// The badge for a count; none for 0, which means no badge at all.
std::optional<BadgePicture> badge_picture(std::uint32_t count);

// An RGBA picture of any size: straight alpha, rows from top to bottom,
// width × height × 4 bytes.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

// Where the badge goes on a window icon: a square in the bottom-right corner,
// half the icon's shorter side, but never under 16 pixels (below that the digits
// blur into the disc), and never larger than the icon itself.
struct BadgePlace {
    int x = 0;
    int y = 0;
    int side = 0;
};
BadgePlace badge_place(int icon_width, int icon_height);

// The badge picture resampled to side × side pixels by area averaging (in
// premultiplied alpha, so the transparent corners do not darken the rim).
// At 32 it is the picture itself, byte for byte.
RgbaImage scaled_badge(const BadgePicture& picture, int side);

// The window icon with the badge laid over it ("over", straight alpha) at
// badge_place(). A count of 0 gives the icon unchanged. Fails when the icon's
// pixels do not match its size.
Result<RgbaImage> icon_with_badge(const RgbaImage& icon, std::uint32_t count);

// What the launcher entry (com.canonical.Unity.LauncherEntry "Update") carries
// for the program's desktop entry: the real count, shown only when not 0. The
// launcher draws its own number, so it gets the count itself, not "9+".
struct LauncherCount {
    std::string app_uri;  // "application://be.zelmar.desktop.desktop"
    std::int64_t count = 0;
    bool count_visible = false;
};
LauncherCount launcher_count(std::uint32_t count);

}  // namespace zelmar::badge
