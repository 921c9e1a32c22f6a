#include "bridge/page_events.h"

#include <utility>

#include <fmt/format.h>

#include "base/json_writer.h"
#include "base/log.h"

namespace zelmar::bridge {

namespace {

constexpr std::string_view log_target = "zelmar_desktop::bridge";

// The detail is pasted into script text, so only a complete JSON value may
// go there; JSON is valid JavaScript, text of any other kind may not be.
bool is_detail(PageEvent event, std::string_view detail_json)
{
    if (nlohmann::json::accept(detail_json))
        return true;
    log::info(log_target, "{} not sent: its detail is not JSON", page_event_name(event));
    return false;
}

void evaluate_everywhere(const framework::AppHandle& app, std::string script)
{
    // Posting (rather than evaluating window by window from here) keeps a
    // caller on another thread from waiting for the main loop.
    app.run_on_main([app, script = std::move(script)] {
        for (const auto& window : app.windows())
            // A window that closes meanwhile misses an event it has no page for.
            (void)window.eval(script);
    });
}

}  // namespace

std::string_view page_event_name(PageEvent event)
{
    switch (event) {
    case PageEvent::Workstation: return "zelmar-desktop:workstation";
    case PageEvent::Update: return "zelmar-desktop:update";
    case PageEvent::Notifications: return "zelmar-desktop:notifications";
    case PageEvent::Download: return "zelmar-desktop:download";
    case PageEvent::Social: return "zelmar-desktop:social";
    }
    return "zelmar-desktop:unknown";
}

std::string page_event_script(PageEvent event, std::string_view detail_json)
{
    return fmt::format("window.dispatchEvent(new CustomEvent('{}', {{ detail: {} }}))", page_event_name(event),
                       detail_json);
}

void emit_to_all_windows(const framework::AppHandle& app, PageEvent event, std::string detail_json)
{
    if (!is_detail(event, detail_json))
        return;
    evaluate_everywhere(app, page_event_script(event, detail_json));
}

void emit_to_all_windows(const framework::AppHandle& app, PageEvent event, const nlohmann::ordered_json& detail)
{
    evaluate_everywhere(app, page_event_script(event, json::write(detail)));
}

void emit_to_window(const framework::Window& window, PageEvent event, std::string detail_json)
{
    if (!is_detail(event, detail_json))
        return;
    // A window that closes meanwhile misses an event it has no page for.
    window.app().run_on_main(
        [window, script = page_event_script(event, detail_json)] { (void)window.eval(script); });
}

}  // namespace zelmar::bridge
