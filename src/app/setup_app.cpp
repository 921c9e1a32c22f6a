#include "app/setup_app.h"

#include <cstdio>
#include <cstdlib>

#include "badge/taskbar_badge.h"
#include "base/log.h"
#include "bridge/bridge_hooks.h"
#include "bridge/capabilities.h"
#include "bridge/notifications_commands.h"
#include "bridge/update_commands.h"
#include "bridge/workstation_commands.h"
#include "framework/deep_link.h"
#include "framework/services.h"
#include "framework/updater.h"
#include "links/deep_links.h"
#include "app/credential_rereads.h"
#include "menu/app_menu.h"
#include "notifications/notifications.h"
#include "offline_cache/offline_cache.h"
#include "platform/credential_store.h"
#include "platform/folders.h"
#include "tray/tray.h"
#include "updates/updates.h"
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

// A hook that hands its value to `deliver` with the application while it
// lives. Hooks hold the application weakly: the subsystems that call them
// live in its registry.
template <class Deliver>
auto while_app_lives(const framework::AppHandle& app, Deliver deliver)
{
    return [core = std::weak_ptr(app.core()), deliver](const auto& value) {
        if (auto alive = core.lock())
            deliver(framework::AppHandle(std::move(alive)), value);
    };
}

// The workstation's status reaches the tray's lines (which wait for the tray
// to exist) and then the pages through the page event.
workstation::WorkstationHooks workstation_hooks(const framework::AppHandle& app)
{
    return {
        .refresh_tray = while_app_lives(app, tray::refresh_tray_status),
        .emit_event = while_app_lives(app, bridge::emit_workstation_event),
    };
}

// The notifications tell the pages, the badge and the windows through these;
// like the workstation's, they hold the application weakly.
notifications::NotificationsHooks notifications_hooks(const framework::AppHandle& app)
{
    auto alive = [core = std::weak_ptr(app.core())]() -> std::optional<framework::AppHandle> {
        if (auto held = core.lock())
            return framework::AppHandle(std::move(held));
        return std::nullopt;
    };
    return {
        .on_status = while_app_lives(app, bridge::emit_notifications_event),
        .set_badge = while_app_lives(app, badge::set_taskbar_badge),
        .resolve_site_path = windows::resolve_site_path,
        .open_window = [alive](const Url& address) -> Status {
            auto app = alive();
            if (!app)
                return fail(std::string(framework::loop_stopped_text));
            TRY(windows::open_extra_window(*app, address));
            return ok();
        },
    };
}

// The reads of what the credential store keeps, each on a thread of its own
// until it is known. Each holds its object; the application weakly.
std::vector<CredentialRereads::Read> credential_reads(const framework::AppHandle& app,
                                                     std::shared_ptr<workstation::Workstation> station,
                                                     std::shared_ptr<offline_cache::OfflineCache> cache,
                                                     std::shared_ptr<notifications::Notifications> notifications)
{
    return {
        [station] { return station->load_token(); },
        [cache] { return cache->load_key(); },
        [core = std::weak_ptr(app.core()), notifications] {
            auto alive = core.lock();
            return !alive || notifications->load_registration(framework::AppHandle(std::move(alive)));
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
    // Every window gets the bridge's start script and download hook.
    bridge::add_bridge_hooks(app);

    // A link handler that cannot be registered costs the links, not the start.
    // Its files are written (and flushed) on the blocking pool: the main
    // window does not wait for the disk.
    (void)app.spawn_blocking([links = app.state<framework::DeepLinks>()] {
        if (auto registered = links->register_all(); !registered)
            log::info(log_target, "be.zelmar.desktop:// not registered: {}", registered.error().text);
    });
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

    // What the credential store keeps is read off the main thread, the three
    // entries at once: a Secret Service waiting on an unlock prompt nobody
    // answers holds up neither the window nor each other. Until the store
    // answers, each is not known yet (never "absent"), and read again once
    // it may answer.
    auto credentials = app.state<platform::CredentialStore>();
    auto rereads = std::make_shared<CredentialRereads>(real_clock());
    credentials->watch_availability([rereads] { rereads->wake(); });

    auto station = workstation::Workstation::create(*api_base, values.auto_pair,
                                                    {.credentials = credentials, .hooks = workstation_hooks(app)});
    if (!station)
        end_program(app, "the workstation cannot start: " + station.error().text);
    app.manage(*station);

    auto cache = offline_cache::OfflineCache::create(*api_base, platform::product_folder(), credentials);
    app.manage(cache);

    auto notifications =
        notifications::Notifications::create(*api_base, credentials, notifications_hooks(app), real_clock());
    if (!notifications)
        end_program(app, "notifications cannot start: " + notifications.error().text);
    app.manage(*notifications);
    if (!rereads->start(credential_reads(app, *station, cache, *notifications)))
        end_program(app, "failed to spawn thread");
    // A click on a toast opens its notification's page.
    app.state<framework::Toasts>()->on_action(
        [core = std::weak_ptr(app.core()), notifications = *notifications](const framework::ToastActivation& activation) {
            if (auto alive = core.lock())
                notifications::on_notification_action(framework::AppHandle(std::move(alive)), *notifications, activation);
        });

    // The update feed hangs under the API base address; a build without an
    // update key has none and never checks.
    auto updates = updates::Updates::create(
        *api_base, app.plugin_config("updater"),
        {
            .hooks = {.refresh_tray_update_item = while_app_lives(app, tray::refresh_tray_update_item),
                      .emit_update_event = while_app_lives(app, bridge::emit_update_event)},
            .installer = app.try_state<framework::UpdateInstaller>(),
        });
    app.manage(updates);

    TRY_STATUS(tray::build_tray(app));

    // The workers start once every object they look up exists.
    if (!workstation::Workstation::start(*station, app))
        end_program(app, "failed to spawn thread");
    if (auto started = (*notifications)->start(app); !started)
        end_program(app, started.error().text);
    updates::spawn_update_loop(updates);

    TRY(windows::create_app_window(app, std::string(windows::main_window_label), framework::WindowUrl::app("index.html"),
                                   std::nullopt,
                                   values.show_window ? windows::Visibility::Shown : windows::Visibility::Hidden));
    return ok();
}

}  // namespace zelmar::app
