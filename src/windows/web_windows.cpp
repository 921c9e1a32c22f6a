/*
 * Builds every program window through create_app_window. It reads the site address and the bridge
 * hooks from the app state, fills one WindowSpec with the fixed attributes and the hooks, and lets
 * the framework create the window. It then applies the saved zoom and tells the window list.
 * Labels of the extra windows come from one process-wide atomic counter. The other helpers raise
 * "main", find the focused window, resolve a site path, and pass title changes on to the window
 * list hook.
 */
#include "windows/web_windows.h"

#include <fmt/format.h>

#include "core/settings.h"
#include "core/site.h"
#include "windows/navigation.h"
#include "windows/page_load.h"
#include "windows/zoom.h"

namespace zelmar::windows {

std::atomic<std::uint32_t>& window_counter()
{
    // A function-local static is initialised once, on first call, even when threads race to it;
    // starting at 1 makes the first extra window "w1".
    static std::atomic<std::uint32_t> counter{1};
    return counter;
}

std::string next_window_label()
{
    // fetch_add returns the value before the increment, so the first call gives "w1" and leaves 2
    // for the next.
    return fmt::format("w{}", window_counter().fetch_add(1));
}

Result<framework::Window> create_app_window(const framework::AppHandle& app, std::string label,
                                            framework::WindowUrl url, std::optional<PopupGeometry> popup,
                                            Visibility visibility)
{
    // Site and BridgeHooks must be registered in the app state before any window is made.
    const Url site = app.state<Site>()->url;
    const auto bridge = app.state<BridgeHooks>();

    framework::WindowSpec spec;
    spec.label = std::move(label);
    spec.url = std::move(url);
    spec.title = std::string(window_title);
    spec.inner_size = window_inner_size;
    spec.min_inner_size = window_min_inner_size;
    // Visibility::Hidden creates the window invisible, for a caller that shows it later.
    spec.visible = visibility == Visibility::Shown;
    spec.init_script = bridge->init_script(site);
    spec.top_frame_origin = site.origin().serialize();

    // The navigation policy and the popup handler, the download handler
    // (with the downloads) and the page-load handler, in that order, then the
    // title; the zoom watch on every window, the failed-load watch on "main".
    add_navigation_hooks(spec.hooks, site);
    spec.hooks.on_download = bridge->on_download;
    spec.hooks.on_page_load = on_page_load;
    watch_page_process(spec.hooks);
    spec.hooks.on_title_changed = on_title_changed;
    watch_zoom_changes(spec.hooks);
    if (spec.label == main_window_label)
        watch_failed_loads(spec.hooks, site);

    // Only a popup gets the hook that closes it when its page stays empty; its requested place and
    // size replace the defaults only when the page gave them.
    if (popup) {
        close_popup_left_empty(spec.hooks, site);
        spec.opener = popup->opener;
        if (popup->position)
            spec.position = popup->position;
        if (popup->inner_size)
            spec.inner_size = *popup->inner_size;
    }

    // On failure TRY returns the framework's error at once, before any zoom is remembered or the
    // list is told.
    auto window = TRY(app.create_window(std::move(spec)));

    // The settings zoom is clamped first, so a saved 5.0 opens the window at 3.0. A factor within
    // 1e-6 of 1.0 is neither remembered nor set, and window_zoom then gives 1.0 for the new label
    // anyway.
    double zoom = clamp_zoom(app.state<SettingsState>()->snapshot().zoom);
    if (zoom_differs(zoom, 1.0)) {
        // Remembered before set_zoom, so the Zoom map holds the factor even when the web view
        // refuses it.
        remember_zoom(app, window.label(), zoom);
        // A window that has closed has nothing to show.
        (void)window.set_zoom(zoom);
    }

    window_list_changed(app);
    return window;
}

Result<framework::Window> open_extra_window(const framework::AppHandle& app, const Url& url)
{
    auto window = TRY(create_app_window(app, next_window_label(), framework::WindowUrl::external(url.href()),
                                        std::nullopt, Visibility::Shown));
    // Focus is a wish the desktop may refuse.
    (void)window.set_focus();
    return window;
}

void show_main_window(const framework::AppHandle& app)
{
    auto main = app.window(main_window_label);
    if (!main)
        return;
    // A window that has closed meanwhile has nothing to raise.
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
}

std::optional<framework::Window> focused_window(const framework::AppHandle& app)
{
    for (auto& window : app.windows()) {
        // A window whose focus cannot be read counts as not focused; the loop goes on to the next.
        auto focused = window.is_focused();
        if (focused && *focused)
            return window;
    }
    return std::nullopt;
}

std::optional<Url> resolve_site_path(const Url& site, std::string_view path)
{
    if (path.empty() || path.front() != '/')
        return std::nullopt;
    // A path such as "//host/x" would resolve as a scheme-relative address on another host.
    if (path.starts_with("//"))
        return std::nullopt;
    // URL parsers treat a backslash like "/" in special schemes, so "/\host" could also reach
    // another host.
    if (path.find('\\') != std::string_view::npos)
        return std::nullopt;
    auto resolved = site.resolve(path);
    // The origin check after resolving catches any path the checks above let through that still
    // leaves the site.
    if (!resolved || !resolved->same_origin(site))
        return std::nullopt;
    return std::move(*resolved);
}

void on_title_changed(const framework::Window& window, const std::string& title)
{
    // A window that has closed meanwhile has no title to show.
    (void)window.set_title(title);
    // The Window menu lists windows by title, so a new title is a change of the list.
    window_list_changed(window.app());
}

void window_list_changed(const framework::AppHandle& app)
{
    // Before the set-up step registers WindowListHooks, or while on_change is empty, the change is
    // dropped.
    if (auto hooks = app.try_state<WindowListHooks>(); hooks && hooks->on_change)
        hooks->on_change(app);
}

}  // namespace zelmar::windows
