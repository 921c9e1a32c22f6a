#pragma once

// What follows the loading of pages: a document of the site opened as a blob
// address with the fragment "zelmar-print" is printed once it has loaded,
// and the main window goes back to the start page (with "?noapp", so that it
// shows its no-connection card at once) when a page of the site cannot be
// reached.

#include <chrono>
#include <optional>
#include <string>

#include "base/url.h"
#include "framework/app.h"
#include "framework/window.h"

namespace zelmar::windows {

// The wait between a finished load of a document to print and the print.
inline constexpr std::chrono::milliseconds print_delay{600};

// The page-load hook of every web view: a finished load of a blob address
// whose fragment is "zelmar-print", or whose text ends with "%23zelmar-print"
// (the fragment marker percent-encoded inside the address), starts
// print_after_delay and returns at once.
void on_page_load(const framework::Window& window, const framework::PageLoadEvent& event);

// A task: waits print_delay, then asks the web view to print; a refusal is
// logged as "print failed: {}".
void print_after_delay(const framework::Window& window);

// Whether a failed load of this cause means that the network or the service
// could not be reached (and not a certificate, a bad answer or a cancel).
bool sends_back_to_start_page(framework::LoadFailureCause cause);

// The return of "main" to the start page after a failed load, followed until
// the start page has loaded. The engine is kept from putting up its own error
// page for the failure; should a page of the failed address still finish
// loading in place of the return (an error page, a late load), the return
// goes again, a few times at most. Only a load that succeeded counts: a
// return that a later load cancelled also ends, as a failed load, with the
// start page's address. Once the start page has loaded, the failed address in
// the window is the start page opening the site again (the site being back),
// which stays. Used on the main thread only, by the window's hooks.
class StartPageReturn {
public:
    // A return from the failed address begins.
    void begin(std::string failed);
    // A load of the window finished: whether the return must go again.
    bool goes_again(const framework::PageLoadEvent& finished);

private:
    std::optional<std::string> m_failed;
    int m_retries_left = 0;
};

// The failed-load watch of the window "main": puts on_navigation_completed,
// with a copy of the site's address, into the window's hooks, and follows
// each return with the page-load hook (which keeps doing what it did).
void watch_failed_loads(framework::WindowHooks& hooks, const Url& site);

// A top-level load of "main" failed: when the cause is one of
// sends_back_to_start_page and the address is an http(s) address of the
// site's origin, logs "the site could not be loaded ({}): back to the start
// page" with the cause's number, begins following the return and starts
// show_start_page_offline. True then: the failure is taken in hand, and the
// engine shows no error page that could race with the return.
bool on_navigation_completed(const framework::Window& window, const framework::LoadFailure& failure,
                             const Url& site, StartPageReturn& followed);

// The start page with "?noapp", where the main window goes back to.
std::string start_page_offline_url();

// How a window's page loads again after its page process ended: at once the
// first time, then after 1 s, doubling up to 60 s while the process keeps
// ending, so that a page that kills its process at every load is not loaded
// for ever; a page that stayed up 60 s starts the count again. Used on the
// main thread only, by the window's hook.
class PageProcessBackoff {
public:
    static constexpr std::chrono::seconds first_delay{1};
    static constexpr std::chrono::seconds longest_delay{60};
    // A page up this long since its reload ended well.
    static constexpr std::chrono::seconds time_that_resets{60};

    struct Reload {
        std::chrono::milliseconds delay{0};
        int in_a_row = 0;  // the ends in a row, this one included
    };

    // A page process ended at `now` (the runtime's timers' time).
    Reload ended(std::chrono::steady_clock::time_point now);

private:
    int m_in_a_row = 0;
    std::chrono::steady_clock::time_point m_up_since{};
};

// From this many ends in a row on, "main" goes to the start page's
// no-connection card (start_page_offline_url()) rather than the site.
inline constexpr int page_process_ends_before_offline_card = 3;

// Puts on_page_process_ended, with a back-off of the window's own, into the
// window's hooks.
void watch_page_process(framework::WindowHooks& hooks);

// The page process of a window ended: loads the page again after the wait
// that backoff gives, on the runtime's timers: "main" from the start page
// (which opens the site as at the start), or from the third end in a row its
// no-connection card (which keeps trying the site); any other window by a
// reload. Logs "the page process of window {} ended ({}): loading its page
// again" the first time, and then "the page process of window {} ended ({}),
// {} times in a row: loading its page again in {} s" (or "...: the start
// page with no connection in {} s"). A view whose process ended shows
// nothing until then.
void on_page_process_ended(const framework::Window& window, const std::string& reason, PageProcessBackoff& backoff);

// Run as a task: navigates "main" to start_page_offline_url(); nothing
// without "main", and a failed navigation is dropped.
void show_start_page_offline(const framework::AppHandle& app);

}  // namespace zelmar::windows
