#include "main/app/setup_app.h"

#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "bridge/capabilities.h"
#include "bridge/page_events.h"
#include "framework/deep_link.h"
#include "links/deep_links.h"
#include "menu/app_menu.h"
#include "offline_cache/offline_cache.h"
#include "platform/credential_store.h"
#include "platform/folders.h"
#include "tray/tray.h"
#include "windows/web_windows.h"
#include "workstation/api_base.h"
#include "workstation/workstation.h"

namespace zelmar::app {

namespace {

constexpr std::string_view log_target = "zelmar_desktop";

// A part the program cannot run without ends it on the spot: the message on
// standard error, not in the log, and no later step.
[[noreturn]] void end_program(framework::AppHandle& app, const std::string& message)
{
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    app.cleanup_before_exit();
    std::exit(setup_end_exit_code);
}

// The workstation's status reaches the tray's lines (which wait for the tray
// to exist) and then the pages through the page event. The hooks hold the
// application weakly: the workstation lives in its registry.
workstation::WorkstationHooks workstation_hooks(const framework::AppHandle& app)
{
    return {
        .refresh_tray =
            [core = std::weak_ptr(app.core())](const workstation::WorkstationStatus& status) {
                if (auto alive = core.lock())
                    tray::refresh_tray_status(framework::AppHandle(std::move(alive)), status);
            },
        .emit_event =
            [core = std::weak_ptr(app.core())](const workstation::WorkstationStatus& status) {
                if (auto alive = core.lock())
                    bridge::emit_to_all_windows(framework::AppHandle(std::move(alive)), bridge::PageEvent::Workstation,
                                                workstation::serialize_workstation_status(status));
            },
    };
}

}  // namespace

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

    TRY(app.set_menu(TRY(menu::build_app_menu(app))));
    // From here on, windows that come, go or change their title reach the Window menu.
    app.manage(std::make_shared<windows::WindowListHooks>(
        windows::WindowListHooks{.on_change = menu::schedule_window_menu_rebuild}));

    // The API base address names the service's client, the credential accounts
    // and the offline cache file.
    auto api_base = workstation::api_base_url(values.site);
    if (!api_base)
        end_program(app, "the workstation cannot start: " + api_base.error().text);

    auto station = workstation::Workstation::create(
        *api_base, values.auto_pair,
        {.credentials = app.state<platform::CredentialStore>(), .hooks = workstation_hooks(app)});
    if (!station)
        end_program(app, "the workstation cannot start: " + station.error().text);
    app.manage(*station);

    app.manage(offline_cache::OfflineCache::create(*api_base, platform::product_folder(),
                                                   app.state<platform::CredentialStore>()));

    TRY_STATUS(tray::build_tray(app, tray::TraySources{}));

    // The workers start once every object they look up exists.
    if (!workstation::Workstation::start(*station, app))
        end_program(app, "failed to spawn thread");

    TRY(windows::create_app_window(app, std::string(windows::main_window_label), framework::WindowUrl::app("index.html"),
                                   std::nullopt,
                                   values.show_window ? windows::Visibility::Shown : windows::Visibility::Hidden));
    return ok();
}

}  // namespace zelmar::app
