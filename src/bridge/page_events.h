#pragma once

// Page events: the program tells the pages about a change by evaluating, in a
// web view, a script that dispatches a CustomEvent named "zelmar-desktop:" and
// the topic on the page's window, with a JSON detail. A page without a
// listener is not affected; a page that loads after an event was sent does
// not get it (it reads the current state with a command instead).

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/window.h"

namespace zelmar::bridge {

enum class PageEvent {
    Workstation,    // "zelmar-desktop:workstation", every window
    Update,         // "zelmar-desktop:update", every window
    Notifications,  // "zelmar-desktop:notifications", every window
    Download,       // "zelmar-desktop:download", the web view that downloaded
    Social,         // "zelmar-desktop:social", every window
};

std::string_view page_event_name(PageEvent event);

// "window.dispatchEvent(new CustomEvent('zelmar-desktop:update', { detail: {} }))"
// with detail_json in place of {}. detail_json must be JSON written by our
// JSON writer: it goes into the script as it is.
std::string page_event_script(PageEvent event, std::string_view detail_json);

// Sends the event to every web window. Any thread, and it never waits: the
// scripts are evaluated on the main thread. A web view that refuses the
// script (one that is closing) misses the event; the others still get it.
// The caller holds none of its own locks. A detail that is not JSON is a
// program bug: nothing is sent and the fault is logged.
void emit_to_all_windows(const framework::AppHandle& app, PageEvent event, std::string detail_json);
void emit_to_all_windows(const framework::AppHandle& app, PageEvent event, const nlohmann::ordered_json& detail);

// Sends the event to one window only, on the same terms.
void emit_to_window(const framework::Window& window, PageEvent event, std::string detail_json);

}  // namespace zelmar::bridge
