#include "app/run_app.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "bridge/dispatcher.h"
#include "bridge/downloads_state.h"
#include "framework/deep_link.h"
#include "framework/single_instance.h"
#include "framework/updater.h"
#include "framework/window_state.h"
#include "app/callbacks.h"
#include "app/setup_app.h"
#include "core/start_at_login.h"
#include "core/config.h"
#include "core/file_logger.h"
#include "core/i18n/lang.h"
#include "core/settings.h"
#include "core/settings_saves.h"
#include "core/site.h"
#include "platform/folders.h"
#include "platform/glib_log_bridge.h"
#include "platform/lasting_removals.h"
#include "platform/instance_claim.h"
#include "platform/os_services.h"
#include "windows/window_state_types.h"

namespace zelmar::app {

namespace {

constexpr std::string_view log_target = "zelmar_desktop";
constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;

// The context is built on a thread of its own with a large stack, not on the
// first thread, and this thread waits for it.
Result<framework::Context> create_context_on_own_thread()
{
    struct Job {
        std::optional<framework::Context> context;
    } job;

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int set = pthread_attr_setstacksize(&attributes, context_thread_stack);
    pthread_t thread{};
    int created = set != 0 ? set
                           : pthread_create(
                                 &thread, &attributes,
                                 [](void* argument) -> void* {
                                     auto* job = static_cast<Job*>(argument);
                                     pthread_setname_np(pthread_self(), "app-context");
                                     try {
                                         job->context = config::create_app_context();
                                     } catch (const std::exception&) {
                                         // Reported below as a failed creation.
                                     }
                                     return nullptr;
                                 },
                                 &job);
    pthread_attr_destroy(&attributes);
    if (created != 0)
        return fail(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(created)));
    pthread_join(thread, nullptr);
    if (!job.context)
        return fail("the generated application context failed during its creation");
    return std::move(*job.context);
}

}  // namespace

bool track_window_state(std::string_view label)
{
    return label == "main";
}

std::expected<PreparedStart, int> prepare_start(LaunchedStart launched)
{
    auto& done = launched.steps;
    auto& site = done.site;
    auto& settings = done.settings;

    SetupValues values{
        .site = site,
        .auto_pair = !settings.workstation_declined,
        .show_window = done.at_login ? settings.open_window_at_login : true,
    };

    // The system's forms that the framework's plug-ins are handed: they reach
    // the system through these alone.
    const auto os = platform::os_services();

    // The early start's claim, listened on from here on; the later starts
    // that came before are the first the program gets.
    auto single_instance = std::make_shared<framework::SingleInstance>(
        on_second_instance,
        framework::SingleInstanceOptions{.claimed = std::move(launched.claim)},
        os);
    if (auto first = single_instance->claim(); !first) {
        report_build_failure(first.error().text);
        return std::unexpected(start_failure_exit_code);
    }

    PreparedStart prepared{.os = os};
    auto& builder = prepared.builder;

    // First the gathered settings saves, whose clean-up writes what still
    // waits before the single instance is given up: a later start reads the
    // file as this one leaves it.
    builder.plugin(std::make_shared<SettingsSaves>());
    // In this order: single instance, deep links, window state; the dialog
    // and toast services of the desktop, the updater and the desktop's opener
    // join them at the build.
    builder.plugin(std::move(single_instance));
    builder.plugin(std::make_shared<framework::DeepLinks>(framework::DeepLinkOptions{}, os));
    builder.plugin(std::make_shared<framework::WindowState>(
        framework::WindowStateOptions{.filter = track_window_state}, os));

    builder.manage(std::make_shared<Site>(Site{site}))
        .manage(std::make_shared<i18n::Lang>(done.lang))
        .manage(std::make_shared<SettingsState>(std::move(settings)))
        .manage(std::make_shared<windows::Zoom>())
        .manage(std::make_shared<windows::PendingDownloads>())
        .manage(std::make_shared<windows::HandOverPace>(real_clock()))
        .manage(std::make_shared<bridge::Downloads>());

    builder.invoke_handler(bridge::dispatch_command)
        .on_window_event(on_window_event)
        .on_menu_event(on_menu_event)
        .setup([values = std::move(values)](framework::AppHandle& app) mutable {
            return setup_app(app, std::move(values));
        });

    auto context = create_context_on_own_thread();
    if (!context) {
        report_start_failure(context.error().text);
        return std::unexpected(start_failure_exit_code);
    }
    prepared.context = std::move(*context);
    // The pages speak the menus' language: the web engine of itself would
    // follow the message locale alone.
    prepared.context.preferred_languages = i18n::web_languages(done.lang);
    return prepared;
}

int start_up(LaunchedStart launched, const DesktopFactory& make_desktop)
{
    auto prepared = prepare_start(std::move(launched));
    if (!prepared)
        return prepared.error();

    auto built = [&]() -> Result<framework::App> {
        auto desktop = TRY(make_desktop(prepared->context));
        prepared->builder.plugin(framework::dialog_plugin(std::move(desktop.dialogs)))
            .plugin(framework::notification_plugin(std::move(desktop.toasts)))
            .plugin(std::make_shared<framework::Updater>(framework::UpdaterOptions{}, prepared->os))
            .plugin(framework::opener_plugin(std::move(desktop.opener)));
        if (desktop.launcher_entry)
            prepared->builder.manage(std::move(desktop.launcher_entry));
        if (!desktop.credentials)
            return fail("no credential store");
        // A removal from the store lasts even while the store cannot make it
        // (a locked keyring): what a sign-out removed never comes back.
        prepared->builder.manage<platform::CredentialStore>(platform::make_lasting_removals_store(
            std::move(desktop.credentials), platform::product_folder() / platform::credential_removals_file));
        if (desktop.smart_cards)
            prepared->builder.manage<platform::Pcsc>(std::move(desktop.smart_cards));
        return prepared->builder.build(std::move(desktop.backend), std::move(prepared->context));
    }();
    if (!built) {
        report_build_failure(built.error().text);
        return start_failure_exit_code;
    }
    return built->run();
}

void run_app(LaunchedStart launched, const DesktopFactory& make_desktop)
{
    // The executable's logger lies in the executable's own image: this
    // program's records go to the same file through a logger of its own.
    if (!launched.log_file.empty())
        init_file_logger(launched.log_file, StderrEcho::On);
    platform::install_glib_log_bridge();
    int code = start_up(std::move(launched), make_desktop);
    std::exit(code);
}

}  // namespace zelmar::app
