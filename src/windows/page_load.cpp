#include "windows/page_load.h"

#include <algorithm>
#include <array>

#include "base/log.h"
#include "framework/assets.h"
#include "windows/navigation.h"
#include "windows/web_windows.h"

namespace zelmar::windows {

namespace {

constexpr std::string_view log_target = "zelmar_desktop::windows";
constexpr std::string_view print_fragment = "zelmar-print";
constexpr std::string_view encoded_print_fragment = "%23zelmar-print";

using Cause = framework::LoadFailureCause;

// The failures of reaching the site, as opposed to those of what it answered
// (certificates, an invalid answer) or of the load itself (cancelled,
// redirect failed): only these send "main" back to the start page.
constexpr std::array unreachable_causes{
    Cause::ServerUnreachable, Cause::Timeout,      Cause::ConnectionAborted,   Cause::ConnectionReset,
    Cause::Disconnected,      Cause::CannotConnect, Cause::HostNameNotResolved,
};

// WebKitGTK puts up its own error page for a failed load after it has told
// of the failure, and that page can replace a navigation asked for in the
// meantime. So the return looks again a little later, and goes again while
// the window still shows the failed address.
constexpr int start_page_retries = 3;
constexpr std::chrono::milliseconds start_page_recheck{200};

void navigate_to_start_page(const framework::AppHandle& app, int retries_left)
{
    auto main = app.window(main_window_label);
    if (!main)
        return;
    auto failed = main->url();
    if (!main->navigate(start_page_offline_url()) || !failed || retries_left == 0)
        return;
    app.spawn_after(start_page_recheck, [app, failed = *failed, retries_left] {
        auto main = app.window(main_window_label);
        if (main && main->url() == failed)
            navigate_to_start_page(app, retries_left - 1);
    });
}

bool is_document_to_print(const std::string& url)
{
    auto address = Url::parse(url);
    if (!address || address->scheme() != "blob")
        return false;
    if (address->fragment() == print_fragment)
        return true;
    return address->href().ends_with(encoded_print_fragment);
}

}  // namespace

void on_page_load(const framework::Window& window, const framework::PageLoadEvent& event)
{
    if (event.kind != framework::PageLoadEvent::Kind::Finished)
        return;
    if (is_document_to_print(event.url))
        print_after_delay(window);
}

void print_after_delay(const framework::Window& window)
{
    window.app().spawn_after(print_delay, [window] {
        if (auto printed = window.print(); !printed)
            log::info(log_target, "print failed: {}", printed.error().text);
    });
}

bool sends_back_to_start_page(framework::LoadFailureCause cause)
{
    return std::ranges::find(unreachable_causes, cause) != unreachable_causes.end();
}

void watch_failed_loads(framework::WindowHooks& hooks, const Url& site)
{
    hooks.on_load_failed = [site](const framework::Window& window, const framework::LoadFailure& failure) {
        on_navigation_completed(window, failure, site);
    };
}

void on_navigation_completed(const framework::Window& window, const framework::LoadFailure& failure,
                             const Url& site)
{
    if (!sends_back_to_start_page(failure.cause))
        return;
    // The start page failing itself, or another site's page, stays as it is.
    if (!same_origin_as_site(failure.url, site))
        return;
    log::info(log_target, "the site could not be loaded ({}): back to the start page",
              static_cast<int>(failure.cause));
    auto app = window.app();
    app.spawn([app] { show_start_page_offline(app); });
}

std::string start_page_offline_url()
{
    return framework::asset_url("/index.html?noapp");
}

void show_start_page_offline(const framework::AppHandle& app)
{
    navigate_to_start_page(app, start_page_retries);
}

}  // namespace zelmar::windows
