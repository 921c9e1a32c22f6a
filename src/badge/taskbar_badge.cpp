#include "badge/taskbar_badge.h"

#include <optional>

#include "badge/badge_picture.h"
#include "framework/args.h"
#include "platform/launcher_entry.h"

namespace zelmar::badge {
namespace {

RgbaImage to_image(const framework::Icon& icon)
{
    return {static_cast<int>(icon.width), static_cast<int>(icon.height), icon.rgba};
}

framework::Icon to_icon(RgbaImage image)
{
    return {std::move(image.pixels), static_cast<std::uint32_t>(image.width), static_cast<std::uint32_t>(image.height)};
}

// The icon every window gets for a count above 0; none when the program's
// default icon cannot carry the badge.
std::optional<framework::Icon> badged_icon(const framework::AppHandle& app, std::uint32_t count)
{
    const auto& default_icon = app.context().default_window_icon;
    if (!default_icon) {
        auto picture = badge_picture(count);
        return framework::Icon{{picture->begin(), picture->end()}, badge_side, badge_side};
    }
    auto drawn = icon_with_badge(to_image(*default_icon), count);
    if (!drawn)
        return std::nullopt;
    return to_icon(std::move(*drawn));
}

}  // namespace

void set_taskbar_badge(const framework::AppHandle& app, std::uint32_t count)
{
    // The picture is the same for every window, so it is drawn once. A
    // default icon that cannot carry it leaves the windows as they are.
    std::optional<framework::Icon> icon = count == 0 ? std::nullopt : badged_icon(app, count);
    if (count == 0 || icon) {
        for (const auto& window : app.windows())
            (void)window.set_icon(icon);
    }

    if (auto launcher = app.try_state<platform::LauncherEntry>()) {
        const LauncherCount entry = launcher_count(count);
        (void)launcher->update(entry.app_uri, entry.count, entry.count_visible);
    }
}

Result<std::string> set_badge_command(const framework::Invocation& call)
{
    const std::uint32_t count = TRY(framework::arg_u32(call, "count"));
    set_taskbar_badge(call.app(), count);
    return "null";
}

}  // namespace zelmar::badge
