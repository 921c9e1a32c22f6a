/*
 * Builds the framework context: the identity strings, plugin settings for the deep-link scheme and
 * the updater, the embedded assets, the permission manifests and a window icon drawn in code. The
 * icon supersamples each pixel against a rounded square and a letter Z made of two bars and a
 * slanted quad, then mixes two colours by coverage. The update key comes from a build macro;
 * without it the build stops with an error.
 */
#include "core/config.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/app_manifest.h"
#include "core/embedded_assets.h"

#ifndef ZELMAR_UPDATE_PUBKEY
#error "the build sets ZELMAR_UPDATE_PUBKEY (src/CMakeLists.txt)"
#endif

namespace zelmar::config {

const std::string_view update_public_key = ZELMAR_UPDATE_PUBKEY;

nlohmann::json plugin_config()
{
    // The updater requires a signed version and, on Windows, installs in passive mode.
    return {
        {"deep-link", {{"desktop", {{"schemes", {std::string(deep_link_scheme)}}}}}},
        {"updater",
         {
             {"pubkey", std::string(update_public_key)},
             {"requireSignedVersion", true},
             {"windows", {{"installMode", "passive"}}},
         }},
    };
}

std::optional<framework::Bytes> EmbeddedAssets::get(std::string_view key) const
{
    // Asset requests go to lookup_asset with the key unchanged.
    return assets::lookup_asset(key);
}

namespace {

struct Point {
    double x;
    double y;
};

// Inside a square of side 1 with corners rounded to `radius`.
bool in_rounded_square(Point p, double radius)
{
    // Points outside the unit square are rejected before the corner test.
    if (p.x < 0 || p.x > 1 || p.y < 0 || p.y > 1)
        return false;
    // Clamping finds the nearest point of the inner square shrunk by radius, so points along the
    // straight edges get dx and dy of 0. For example, p=(0.05,0.05) with r=0.22 gives
    // c=(0.22,0.22) and d²=0.0578, which is more than 0.0484, so the point is outside.
    double cx = std::clamp(p.x, radius, 1 - radius);
    double cy = std::clamp(p.y, radius, 1 - radius);
    double dx = p.x - cx;
    double dy = p.y - cy;
    return dx * dx + dy * dy <= radius * radius;
}

// Inside the convex quadrilateral a b c d (given clockwise on screen).
bool in_quad(Point p, Point a, Point b, Point c, Point d)
{
    // This is the cross product of edge and point. With y pointing down and the corners given
    // clockwise, the inside gives non-negative values, so points on an edge count as inside.
    auto side = [&](Point from, Point to) { return (to.x - from.x) * (p.y - from.y) - (to.y - from.y) * (p.x - from.x); };
    return side(a, b) >= 0 && side(b, c) >= 0 && side(c, d) >= 0 && side(d, a) >= 0;
}

bool in_letter_z(Point p)
{
    constexpr double left = 0.28, right = 0.72, top = 0.25, bottom = 0.75, bar = 0.11, stroke = 0.15;
    // The top bar spans y from 0.25 to 0.36; the bottom bar spans y from 0.64 to 0.75.
    if (p.x >= left && p.x <= right && p.y >= top && p.y <= top + bar)
        return true;
    if (p.x >= left && p.x <= right && p.y >= bottom - bar && p.y <= bottom)
        return true;
    // The diagonal runs from under the right end of the top bar to above the left end of the
    // bottom bar, stroke wide across.
    return in_quad(p, {right - stroke, top + bar}, {right, top + bar}, {left + stroke, bottom - bar},
                   {left, bottom - bar});
}

}  // namespace

framework::Icon app_icon(int side)
{
    // The colours of the start page's button (--accent, --accent-text).
    constexpr std::uint8_t accent[3] = {180, 89, 58};
    constexpr std::uint8_t letter[3] = {255, 248, 242};
    // That gives 16 samples per pixel.
    constexpr int samples = 4;  // per axis, for smooth edges

    framework::Icon icon;
    icon.width = static_cast<std::uint32_t>(side);
    icon.height = static_cast<std::uint32_t>(side);
    icon.rgba.resize(static_cast<std::size_t>(side) * side * 4);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            int in_square = 0;
            int in_letter = 0;
            for (int sy = 0; sy < samples; ++sy) {
                for (int sx = 0; sx < samples; ++sx) {
                    // Samples sit at sub-cell centres; with side 16, x=0 and sx=0, p.x is
                    // 0.125/16.
                    Point p{(x + (sx + 0.5) / samples) / side, (y + (sy + 0.5) / samples) / side};
                    if (!in_rounded_square(p, 0.22))
                        continue;
                    ++in_square;
                    if (in_letter_z(p))
                        ++in_letter;
                }
            }
            // Pixels are stored row-major at 4 bytes each.
            auto* pixel = &icon.rgba[(static_cast<std::size_t>(y) * side + x) * 4];
            for (int channel = 0; channel < 3; ++channel) {
                // Adding in_square/2 rounds the average; with 16 samples in the square and 4 in
                // the letter, a channel of 255 and 180 gives (1020+2160+8)/16, which is 199.
                int mixed = in_square == 0 ? 0
                                           : (in_letter * letter[channel] + (in_square - in_letter) * accent[channel] +
                                              in_square / 2) /
                                                 in_square;
                pixel[channel] = static_cast<std::uint8_t>(mixed);
            }
            // Alpha is the square's coverage, rounded; 8 of 16 samples gives (2040+8)/16, which is
            // 128.
            pixel[3] = static_cast<std::uint8_t>((in_square * 255 + samples * samples / 2) / (samples * samples));
        }
    }
    return icon;
}

framework::Context create_app_context()
{
    framework::Context context;
    context.identifier = std::string(identifier);
    context.product_name = std::string(product_name);
    context.version = std::string(version);
    context.plugins = plugin_config();
    context.assets = std::make_shared<const EmbeddedAssets>();

    context.manifests.push_back(app_manifest());
    for (auto& manifest : framework::framework_manifests())
        context.manifests.push_back(std::move(manifest));
    // Sorting by key makes the order independent of where each manifest came from.
    std::sort(context.manifests.begin(), context.manifests.end(),
              [](const framework::Manifest& a, const framework::Manifest& b) { return a.key < b.key; });

    context.default_window_icon = app_icon(window_icon_side);
    return context;
}

std::string user_agent()
{
    // The result has the form "package/version (platform)".
    return std::string(package_name) + "/" + std::string(version) + " (" + std::string(platform_word) + ")";
}

}  // namespace zelmar::config
