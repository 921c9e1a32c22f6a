/*
 * Reacts to page loads and failures: a finished blob document marked with the print fragment is
 * printed after a delay, and an unreachable page of the site sends "main" back to the start page
 * with "?noapp". It also reloads a window whose page process ended, with a growing wait.
 * watch_failed_loads and watch_page_process each create one StartPageReturn or PageProcessBackoff
 * per window, held in a shared pointer that the window's hooks capture. The return is followed
 * through the page-load hook, which chains the hook it replaces and runs that hook first.
 */
#include "windows/page_load.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "base/log.h"
#include "framework/assets.h"
#include "windows/navigation.h"
#include "windows/web_windows.h"

namespace zelmar::windows {

namespace {

constexpr std::string_view log_target = "zelmar_desktop::windows";
constexpr std::string_view print_fragment = "zelmar-print";
// The same marker with its '#' percent-encoded, in which case the parser sees no fragment at all.
constexpr std::string_view encoded_print_fragment = "%23zelmar-print";

using Cause = framework::LoadFailureCause;

// The failures of reaching the site, as opposed to those of what it answered
// (certificates, an invalid answer) or of the load itself (cancelled,
// redirect failed): only these send "main" back to the start page.
constexpr std::array unreachable_causes{
    Cause::ServerUnreachable, Cause::Timeout,      Cause::ConnectionAborted,   Cause::ConnectionReset,
    Cause::Disconnected,      Cause::CannotConnect, Cause::HostNameNotResolved,
};

// How many times a finished load of the failed address sends the window back again before it is
// left in place.
constexpr int start_page_retries = 3;

bool is_document_to_print(const std::string& url)
{
    auto address = Url::parse(url);
    if (!address || address->scheme() != "blob")
        return false;
    if (address->fragment() == print_fragment)
        return true;
    // Fallback for a print marker whose '#' was percent-encoded and so stayed part of the address
    // text.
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
    // The window is captured by copy, so the task still has a handle when it runs print_delay
    // later.
    window.app().spawn_after(print_delay, [window] {
        if (auto printed = window.print(); !printed)
            log::info(log_target, "print failed: {}", printed.error().text);
    });
}

bool sends_back_to_start_page(framework::LoadFailureCause cause)
{
    return std::ranges::find(unreachable_causes, cause) != unreachable_causes.end();
}

void StartPageReturn::begin(std::string failed)
{
    // A new failure starts over with the full retry count, even while an earlier return is still
    // being followed.
    m_failed = std::move(failed);
    m_retries_left = start_page_retries;
}

bool StartPageReturn::goes_again(const framework::PageLoadEvent& finished)
{
    // Nothing is followed, or the load failed: a failed load never counts, including a cancelled
    // return.
    if (!m_failed || finished.failed)
        return false;
    const std::string& url = finished.url;
    // The start page loaded, so the return is over, and a later load of the failed address is the
    // site coming back.
    if (url == start_page_offline_url()) {
        m_failed.reset();
        return false;
    }
    // Example: the failed address finishes loading three times and each sends the window back; at
    // the fourth the count is 0 and the page stays.
    if (url != *m_failed || m_retries_left == 0)
        return false;
    --m_retries_left;
    return true;
}

void watch_failed_loads(framework::WindowHooks& hooks, const Url& site)
{
    // One follower is shared by both hooks below, so the failure hook's begin is seen by the
    // page-load hook's goes_again.
    auto followed = std::make_shared<StartPageReturn>();
    hooks.on_load_failed = [site, followed](const framework::Window& window, const framework::LoadFailure& failure) {
        return on_navigation_completed(window, failure, site, *followed);
    };
    hooks.on_page_load = [loaded = std::move(hooks.on_page_load), followed](const framework::Window& window,
                                                                             const framework::PageLoadEvent& event) {
        if (loaded)
            loaded(window, event);
        if (event.kind == framework::PageLoadEvent::Kind::Finished && followed->goes_again(event)) {
            auto app = window.app();
            // Run as a task rather than navigating from inside the load hook.
            app.spawn([app] { show_start_page_offline(app); });
        }
    };
}

bool on_navigation_completed(const framework::Window& window, const framework::LoadFailure& failure,
                             const Url& site, StartPageReturn& followed)
{
    if (!sends_back_to_start_page(failure.cause))
        return false;
    // The start page failing itself, or another site's page, stays as it is.
    if (!same_origin_as_site(failure.url, site))
        return false;
    log::info(log_target, "the site could not be loaded ({}): back to the start page",
              static_cast<int>(failure.cause));
    // Begun before the task is spawned, so the next finished load is already compared against the
    // failed address.
    followed.begin(failure.url);
    auto app = window.app();
    app.spawn([app] { show_start_page_offline(app); });
    return true;
}

PageProcessBackoff::Reload PageProcessBackoff::ended(std::chrono::steady_clock::time_point now)
{
    // A page that stayed up time_that_resets past its reload (m_up_since) starts the count over.
    if (m_in_a_row > 0 && now - m_up_since >= time_that_resets)
        m_in_a_row = 0;
    ++m_in_a_row;
    std::chrono::milliseconds delay{0};
    if (m_in_a_row > 1) {
        // 1 s, 2 s, 4 s, ... (the shift is bounded well before it could
        // overflow: 2^6 s is past the longest wait already).
        const int doublings = std::min(m_in_a_row - 2, 6);
        // Example: in a row 2 gives 1 s, 3 gives 2 s, 4 gives 4 s; at 8 the doublings stop at 6,
        // which gives 64 s, capped to 60 s.
        delay = std::min<std::chrono::milliseconds>(first_delay * (1 << doublings), longest_delay);
    }
    // Up time is counted from when the delayed reload happens, not from this end.
    m_up_since = now + delay;
    return Reload{delay, m_in_a_row};
}

void watch_page_process(framework::WindowHooks& hooks)
{
    auto backoff = std::make_shared<PageProcessBackoff>();
    hooks.on_page_process_ended = [backoff](const framework::Window& window, const std::string& reason) {
        on_page_process_ended(window, reason, *backoff);
    };
}

void on_page_process_ended(const framework::Window& window, const std::string& reason, PageProcessBackoff& backoff)
{
    auto app = window.app();
    const auto reload = backoff.ended(app.runtime().now());
    const bool is_main = window.label() == main_window_label;
    // Only "main" goes to the no-connection card, from the third end in a row; other windows
    // always reload.
    const bool offline_card = is_main && reload.in_a_row >= page_process_ends_before_offline_card;
    // Whole seconds for the log only; the wait itself keeps its milliseconds.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(reload.delay).count();
    if (reload.in_a_row == 1)
        log::info(log_target, "the page process of window {} ended ({}): loading its page again", window.label(),
                  reason);
    else if (offline_card)
        log::info(log_target, "the page process of window {} ended ({}), {} times in a row: the start page with no "
                  "connection in {} s", window.label(), reason, reload.in_a_row, seconds);
    else
        log::info(log_target, "the page process of window {} ended ({}), {} times in a row: loading its page again "
                  "in {} s", window.label(), reason, reload.in_a_row, seconds);

    auto load_again = [window, is_main, offline_card] {
        // A window that has closed meanwhile has nothing to load.
        if (offline_card)
            (void)window.navigate(start_page_offline_url());
        else if (is_main)
            (void)window.navigate(framework::asset_url("/index.html"));
        else
            (void)window.reload();
    };
    // The first end has no wait, so the page loads again right inside the hook.
    if (reload.delay.count() == 0)
        load_again();
    else
        app.spawn_after(reload.delay, load_again);
}

std::string start_page_offline_url()
{
    return framework::asset_url("/index.html?noapp");
}

void show_start_page_offline(const framework::AppHandle& app)
{
    if (auto main = app.window(main_window_label))
        // A window that has closed meanwhile has nothing to load.
        (void)main->navigate(start_page_offline_url());
}

}  // namespace zelmar::windows
