/*
 * Keeps zoom factors in two places: the per-window map in Zoom and the single factor in the
 * settings. remember_zoom is the one writer of both; set_window_zoom and the hook from
 * watch_zoom_changes go through it. clamp_zoom bounds the factors the program sets, and
 * zoom_differs decides when a factor counts as new.
 */
#include "windows/zoom.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>

#include "base/log.h"
#include "core/settings.h"
#include "windows/window_state_types.h"

namespace zelmar::windows {

namespace {
constexpr std::string_view log_target = "zelmar_desktop::windows";
}

double clamp_zoom(double factor)
{
    // NaN would make std::clamp's comparisons meaningless, so non-finite factors are replaced
    // first; 4.2 gives 3.0, 0.1 gives 0.5.
    return std::isfinite(factor) ? std::clamp(factor, min_zoom, max_zoom) : 1.0;
}

bool zoom_differs(double a, double b)
{
    // The tolerance keeps float noise, such as a web view reporting 1.1 back as 1.1000000001, from
    // counting as a change and saving the settings.
    return std::fabs(a - b) > 1e-6;
}

void remember_zoom(const framework::AppHandle& app, std::string_view label, double factor)
{
    {
        auto zoom = app.state<Zoom>();
        std::lock_guard lock(zoom->mutex);
        zoom->by_label.insert_or_assign(std::string(label), factor);
    }
    auto settings = app.state<SettingsState>()->lock();
    // An unchanged factor skips the write, so repeated reports of the same zoom cost no disk save.
    if (!zoom_differs(settings->zoom, factor))
        return;
    settings->zoom = factor;
    if (auto saved = settings.save(); !saved)
        log::info(log_target, "settings not saved: {}", saved.error().text);
}

double window_zoom(const framework::Window& window)
{
    auto zoom = window.app().state<Zoom>();
    std::lock_guard lock(zoom->mutex);
    auto found = zoom->by_label.find(window.label());
    return found == zoom->by_label.end() ? 1.0 : found->second;
}

void set_window_zoom(const framework::Window& window, double factor)
{
    double clamped = clamp_zoom(factor);
    remember_zoom(window.app(), window.label(), clamped);
    // Remembered either way: a window that has closed has nothing to show.
    (void)window.set_zoom(clamped);
}

void watch_zoom_changes(framework::WindowHooks& hooks)
{
    hooks.on_zoom_changed = [](const framework::Window& window, double factor) {
        // Reported factors are stored unclamped, so a user zoom beyond 0.5 … 3.0 is saved as is.
        remember_zoom(window.app(), window.label(), factor);
    };
}

}  // namespace zelmar::windows
