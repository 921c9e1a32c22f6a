/*
 * Builds the program on the real GTK backend for tests: start() parses the site address, makes an
 * ephemeral backend, registers the start-up state objects, plug-ins and dispatcher, then adds the
 * bridge hooks, both capabilities and the deep-link listener. The other methods reach each
 * window's WebKit view through its GTK native window and read its address and load state. They
 * need start() to have succeeded, and the GLib context to be pumped for anything to change. The
 * destructor drops the program before pumping briefly.
 */
#include "web_real/web_real_harness.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/clock.h"
#include "bridge/bridge_hooks.h"
#include "bridge/capabilities.h"
#include "bridge/dispatcher.h"
#include "bridge/downloads_state.h"
#include "framework/app_core.h"
#include "framework/deep_link.h"
#include "framework/gtk/gtk_window.h"
#include "framework/services.h"
#include "links/deep_links.h"
#include "core/config.h"
#include "core/i18n/lang.h"
#include "core/settings_saves.h"
#include "core/site.h"
#include "windows/web_windows.h"
#include "windows/window_state_types.h"

namespace zelmar::testing {

namespace {

// Null when the window has no entry or its native window is not a GTK one, so callers treat a
// missing view as not loaded.
WebKitWebView* web_view(const framework::Window& window)
{
    auto* native = window.entry() ? dynamic_cast<framework::gtk::GtkNativeWindow*>(window.entry()->native.get())
                                  : nullptr;
    return native ? native->view() : nullptr;
}

}  // namespace

std::string recording_page(std::string_view body)
{
    // The body goes in through fmt's placeholder, so the page's own script must hold no brace;
    // each listener pushes the event's name together with its detail.
    return fmt::format(R"(<!doctype html><html><head><title>site</title><script>
window.seen = [];
for (const name of ["zelmar-desktop:workstation", "zelmar-desktop:update", "zelmar-desktop:notifications",
                    "zelmar-desktop:social", "zelmar-desktop:download"])
  addEventListener(name, (event) => window.seen.push([name, event.detail]));
</script></head><body>{}</body></html>)",
                       body);
}

bool RealWebApp::start(std::optional<std::string> site_url)
{
    // Without site_url the site is the loopback server's root.
    auto site_address = Url::parse(site_url.value_or(site.url("/")));
    if (!site_address) {
        ADD_FAILURE() << site_address.error().text;
        return false;
    }
    auto context = config::create_app_context();
    context.preferred_languages = languages;
    auto options = framework::gtk::GtkBackendOptions::from(context);
    options.ephemeral = true;
    auto backend = framework::gtk::GtkBackend::create(options);
    if (!backend) {
        ADD_FAILURE() << backend.error().text;
        return false;
    }
    // Only a weak reference is kept, because the backend itself is moved into the builder below.
    m_backend = *backend;
    // The saver accepts every save without writing anything, so settings change only in memory.
    settings = std::make_shared<SettingsState>(Settings{}, [](const Settings&) { return ok(); });
    framework::AppBuilder builder;
    builder.plugin(std::make_shared<SettingsSaves>())
        .plugin(std::make_shared<framework::DeepLinks>(framework::DeepLinkOptions{}))
        .plugin(system_opener ? framework::opener_plugin(system_opener) : framework::opener_plugin(opener))
        .manage(std::make_shared<Site>(Site{*site_address}))
        .manage(std::make_shared<i18n::Lang>(i18n::Lang::En))
        .manage(settings)
        .manage(std::make_shared<windows::Zoom>())
        .manage(std::make_shared<windows::PendingDownloads>())
        .manage(std::make_shared<windows::HandOverPace>(real_clock()))
        .manage(std::make_shared<bridge::Downloads>())
        .invoke_handler(bridge::dispatch_command);
    // The hook runs after every default registration and before the build.
    if (configure)
        configure(builder);
    auto built = builder.build(std::move(*backend), std::move(context));
    if (!built) {
        ADD_FAILURE() << built.error().text;
        return false;
    }
    m_app.emplace(std::move(*built));
    auto handle = app();
    // The bridge hooks go on the built program before its capabilities; failing to add either
    // capability fails the test and makes start() return false.
    bridge::add_bridge_hooks(handle);
    if (auto added = handle.add_capability(bridge::site_capability(*site_address)); !added) {
        ADD_FAILURE() << added.error().text;
        return false;
    }
    if (auto added = handle.add_capability(bridge::start_capability()); !added) {
        ADD_FAILURE() << added.error().text;
        return false;
    }
    handle.listen(std::string(framework::deep_link_event),
                  [weak = std::weak_ptr(handle.core())](const std::string& payload) {
                      if (auto core = weak.lock())
                          links::on_deep_link_event(framework::AppHandle(core), payload);
                  });
    return true;
}

RealWebApp::~RealWebApp()
{
    // The program is destroyed first so its windows close before the final pump.
    m_app.reset();
    // Lets GTK and WebKit finish with the destroyed windows.
    pump_for(std::chrono::milliseconds(50));
}

Result<framework::Window> RealWebApp::open_main(const std::string& address)
{
    return windows::create_app_window(app(), std::string(windows::main_window_label),
                                      framework::WindowUrl::external(address), std::nullopt,
                                      windows::Visibility::Shown);
}

bool RealWebApp::wait_loaded(const framework::Window& window, std::string_view prefix,
                             std::chrono::milliseconds timeout)
{
    // True once the predicate holds within the timeout. The view's URI is null before its first
    // load, and a matching address counts only after loading ends, so a pending load keeps the
    // wait going.
    return pump_until(
        [&] {
            auto* view = web_view(window);
            if (!view)
                return false;
            const char* uri = webkit_web_view_get_uri(view);
            return uri && std::string_view(uri).starts_with(prefix) && !webkit_web_view_is_loading(view);
        },
        timeout);
}

std::string RealWebApp::view_url(const framework::Window& window) const
{
    auto* view = web_view(window);
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    // Empty when the window has no view or the view has no address yet.
    return uri ? uri : "";
}

}  // namespace zelmar::testing
