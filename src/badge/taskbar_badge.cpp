#include "badge/taskbar_badge.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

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

// What the windows and the launcher show since the last call, so that a
// count they show already costs nothing. Used on the main thread only.
struct BadgeShown {
    // Each window that took an icon, with the picture it shows: the count,
    // all counts above 9 being one picture ("9+").
    std::vector<std::pair<std::weak_ptr<framework::WindowEntry>, std::uint32_t>> windows;
    std::optional<std::uint32_t> launcher;

    std::optional<std::uint32_t> picture_of(const framework::Window& window)
    {
        std::erase_if(windows, [](const auto& shown) { return shown.first.expired(); });
        for (const auto& [entry, picture] : windows)
            if (entry.lock() == window.entry())
                return picture;
        return std::nullopt;
    }

    void showing(const framework::Window& window, std::uint32_t picture)
    {
        for (auto& [entry, shown] : windows) {
            if (entry.lock() == window.entry()) {
                shown = picture;
                return;
            }
        }
        windows.emplace_back(window.entry(), picture);
    }
};

std::shared_ptr<BadgeShown> badge_shown(const framework::AppHandle& app)
{
    if (auto shown = app.try_state<BadgeShown>())
        return shown;
    app.manage(std::make_shared<BadgeShown>());
    return app.state<BadgeShown>();
}

}  // namespace

void set_taskbar_badge(const framework::AppHandle& app, std::uint32_t count)
{
    // On the main thread, where the icons change: the calls then reach the
    // windows in one order, and what is shown is known. A program on its way
    // out has no icons left to mark.
    (void)app.call_on_main([&app, count]() -> Status {
        auto shown = badge_shown(app);
        const std::uint32_t picture = std::min(count, 10u);
        std::vector<framework::Window> stale;
        for (auto& window : app.windows())
            if (shown->picture_of(window) != picture)
                stale.push_back(std::move(window));

        // The picture is the same for every window, so it is drawn once, and
        // only when a window is to show it. A default icon that cannot carry
        // it leaves the windows as they are.
        if (!stale.empty()) {
            std::optional<framework::Icon> icon = count == 0 ? std::nullopt : badged_icon(app, count);
            if (count == 0 || icon) {
                for (const auto& window : stale)
                    if (window.set_icon(icon))
                        shown->showing(window, picture);
            }
        }

        auto launcher = app.try_state<platform::LauncherEntry>();
        if (launcher && shown->launcher != count) {
            const LauncherCount entry = launcher_count(count);
            if (launcher->update(entry.app_uri, entry.count, entry.count_visible))
                shown->launcher = count;
        }
        return ok();
    });
}

Result<std::string> set_badge_command(const framework::Invocation& call)
{
    const std::uint32_t count = TRY(framework::arg_u32(call, "count"));
    set_taskbar_badge(call.app(), count);
    return "null";
}

}  // namespace zelmar::badge
