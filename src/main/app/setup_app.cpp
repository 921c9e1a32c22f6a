#include "main/app/setup_app.h"

#include "base/log.h"
#include "bridge/capabilities.h"
#include "framework/deep_link.h"
#include "links/deep_links.h"
#include "windows/web_windows.h"

namespace zelmar::app {

namespace {
constexpr std::string_view log_target = "zelmar_desktop";
}

Status setup_app(framework::AppHandle& app, SetupValues values)
{
    // Every permission a page holds comes from these two sets; until they are
    // added, every page command is refused.
    TRY_STATUS(app.add_capability(bridge::site_capability(values.site)));
    TRY_STATUS(app.add_capability(bridge::start_capability()));

    // A link handler that cannot be registered costs the links, not the start.
    if (auto registered = app.state<framework::DeepLinks>()->register_all(); !registered)
        log::info(log_target, "be.zelmar.desktop:// not registered: {}", registered.error().text);
    // A link that reaches the running program (a later start hands its
    // arguments over) arrives as this event.
    app.listen(std::string(framework::deep_link_event),
               [app](const std::string& payload) { links::on_deep_link_event(app, payload); });

    TRY(windows::create_app_window(app, std::string(windows::main_window_label), framework::WindowUrl::app("index.html"),
                                   std::nullopt,
                                   values.show_window ? windows::Visibility::Shown : windows::Visibility::Hidden));
    return ok();
}

}  // namespace zelmar::app
