#include "windows/navigation.h"

#include <algorithm>

#include "base/log.h"
#include "framework/assets.h"
#include "framework/services.h"
#include "windows/web_windows.h"
#include "windows/window_state_types.h"
#include "workstation/api_base.h"

namespace zelmar::windows {

namespace {

constexpr std::string_view log_target = "zelmar_desktop::windows";
constexpr std::string_view bridge_log_target = "zelmar_desktop::bridge";

bool is_built_in_page(const Url& address)
{
    if (address.scheme() == framework::asset_scheme)
        return true;
    if (!address.host())
        return false;
    // The URL parser keeps the case of a host under a scheme of its own.
    std::string host = *address.host();
    std::ranges::transform(host, host.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return host == framework::asset_host;
}

bool is_web(const Url& address)
{
    return address.scheme() == "http" || address.scheme() == "https";
}

Status open_with_system(const framework::AppHandle& app, const std::string& url)
{
    return app.state<framework::Opener>()->open_url(url);
}

}  // namespace

NavigationVerdict classify_navigation(const Url& address, const Url& site)
{
    const auto& scheme = address.scheme();
    if (is_built_in_page(address))
        return NavigationVerdict::Stay;
    if (scheme == "data" || scheme == "about")
        return NavigationVerdict::Stay;
    if (scheme == "blob")
        return address.same_origin(site) ? NavigationVerdict::Stay : NavigationVerdict::Refuse;
    if (is_web(address))
        return address.same_origin(site) ? NavigationVerdict::Stay : NavigationVerdict::OpenExternally;
    if (scheme == "mailto" || scheme == "tel")
        return NavigationVerdict::OpenExternally;
    return NavigationVerdict::Refuse;
}

NavigationVerdict classify_popup(const Url& address, const Url& site)
{
    auto verdict = classify_navigation(address, site);
    const bool of_the_site = (is_web(address) || address.scheme() == "blob") && address.same_origin(site);
    if (verdict == NavigationVerdict::Stay && !of_the_site)
        return NavigationVerdict::Refuse;
    return verdict;
}

bool same_origin_as_site(std::string_view text, const Url& site)
{
    auto address = Url::parse(text);
    return address && is_web(*address) && address->same_origin(site);
}

bool on_navigation(const framework::AppHandle& app, const Url& site, const framework::NavigationRequest& request)
{
    auto address = Url::parse(request.url);
    auto verdict = address ? classify_navigation(*address, site) : NavigationVerdict::Refuse;
    switch (verdict) {
    case NavigationVerdict::Stay:
        return true;
    case NavigationVerdict::OpenExternally:
        // Another site's page may sit in a frame of the site's page; only
        // the top document leaves for the browser. Until the engine names
        // the frame, the load goes on: a top-frame load of another origin is
        // stopped before its request and told again, as the main frame's.
        if (is_web(*address) && request.main_frame != true)
            return true;
        // A form's body goes nowhere: the browser could only ask for the
        // address without it.
        if (request.method != "GET") {
            log::info(log_target, "navigation refused: {} {}", request.method, request.url);
            return false;
        }
        if (!hand_over_allowed(app, request.user_gesture)) {
            log::info(log_target, "external held back (not the user's action, less than 2 s after the last): {}",
                      request.url);
            return false;
        }
        open_externally(app, request.url);
        return false;
    case NavigationVerdict::Refuse:
        log::info(log_target, "navigation refused: {}", request.url);
        return false;
    }
    return false;
}

bool hand_over_allowed(const framework::AppHandle& app, bool user_gesture)
{
    if (user_gesture)
        return true;
    auto pace = app.state<HandOverPace>();
    const auto now = pace->clock.now();
    std::lock_guard lock(pace->mutex);
    if (pace->last && now - *pace->last < unasked_hand_over_spacing)
        return false;
    pace->last = now;
    return true;
}

std::optional<framework::Window> on_new_window(const framework::AppHandle& app, const Url& site,
                                               const framework::Window& opener,
                                               const framework::NewWindowRequest& request)
{
    auto address = Url::parse(request.url);
    auto verdict = address ? classify_popup(*address, site) : NavigationVerdict::Refuse;
    if (verdict == NavigationVerdict::OpenExternally) {
        open_externally(app, request.url);
        return std::nullopt;
    }
    if (verdict == NavigationVerdict::Refuse) {
        log::info(log_target, "popup refused: {}", request.url);
        return std::nullopt;
    }
    // The engine loads the requested address into the popup's related view
    // itself; the window starts empty.
    auto window = create_app_window(app, next_window_label(), framework::WindowUrl::external("about:blank"),
                                    PopupGeometry{opener.label(), request.position, request.size},
                                    Visibility::Shown);
    if (!window) {
        log::info(log_target, "new window failed: {}", window.error().text);
        return std::nullopt;
    }
    return std::move(*window);
}

void add_navigation_hooks(framework::WindowHooks& hooks, const Url& site)
{
    // The hooks live in the window, which the application owns: they reach
    // the application through the window rather than holding it.
    hooks.on_navigation = [site](const framework::Window& window, const framework::NavigationRequest& request) {
        return on_navigation(window.app(), site, request);
    };
    hooks.on_new_window = [site](const framework::Window& window, const framework::NewWindowRequest& request) {
        return on_new_window(window.app(), site, window, request);
    };
}

void close_popup_left_empty(framework::WindowHooks& hooks, const Url& site)
{
    auto shown = std::make_shared<bool>(false);
    // Not from inside the engine's policy decision or load signal: the
    // window goes once the engine is done with it.
    auto close_soon = [](const framework::Window& window) {
        auto app = window.app();
        // A window already closed needs no closing.
        app.spawn([window] { (void)window.close(); });
    };
    hooks.on_navigation = [judge = std::move(hooks.on_navigation), shown, site,
                           close_soon](const framework::Window& window, const framework::NavigationRequest& asked) {
        if (*shown || asked.main_frame == false)
            return judge(window, asked);
        // Without a page there is no sub-frame: a load whose frame the engine
        // does not name is the popup's own, and is judged as the main
        // frame's at once, so that no request for another site's page leaves
        // before the browser has its address.
        framework::NavigationRequest request = asked;
        request.main_frame = true;
        auto address = Url::parse(request.url);
        bool allowed = false;
        if (address && classify_popup(*address, site) == NavigationVerdict::Refuse)
            log::info(log_target, "popup refused: {}", request.url);
        else
            allowed = judge(window, request);
        if (!allowed)
            close_soon(window);
        return allowed;
    };
    // The engine commits a redirect's own answer before it fails to follow
    // it (to data:, say): only a load that ended well is a page shown.
    auto loaded = std::make_shared<bool>(false);
    hooks.on_page_load = [next = std::move(hooks.on_page_load), shown, loaded,
                          close_soon](const framework::Window& window, const framework::PageLoadEvent& event) {
        if (event.kind == framework::PageLoadEvent::Kind::Committed)
            *shown = true;
        if (next)
            next(window, event);
        if (event.kind != framework::PageLoadEvent::Kind::Finished || *loaded)
            return;
        if (event.failed)
            close_soon(window);
        else
            *loaded = true;
    };
    // A failed first load would otherwise leave the engine's error page.
    hooks.on_load_failed = [failed = std::move(hooks.on_load_failed), loaded,
                            close_soon](const framework::Window& window, const framework::LoadFailure& failure) {
        if (*loaded)
            return failed ? failed(window, failure) : false;
        log::info(log_target, "popup closed: {} did not load ({})", failure.url, failure.message);
        close_soon(window);
        return true;
    };
}

void open_externally(const framework::AppHandle& app, const std::string& url)
{
    log::info(log_target, "external: {}", url);
    if (auto opened = open_with_system(app, url); !opened)
        log::info(log_target, "external open failed: {}", opened.error().text);
}

Status open_external(const framework::AppHandle& app, const std::string& url)
{
    auto address = Url::parse(url);
    if (!address)
        return fail("not a URL");
    const auto& text = address->href();
    if (!text.starts_with("https://") && !workstation::is_localhost_url(text))
        return fail("https only");
    log::info(bridge_log_target, "external (bridge): {}", text);
    return open_with_system(app, text);
}

}  // namespace zelmar::windows
