#pragma once

// The program's application on the headless backend, with the state objects
// that start-up registers, for tests of the parts that use them. Settings
// saves are recorded instead of written (set save_failure to make them fail).
// Its configuration carries the update key given (none by default), so that a
// test app never asks the service's real update feed. In a test binary that
// links the web windows (through zelmar_test_web), it also hands the windows
// the bridge's hooks, with the set-up's own call.
//
//   TestApp t("https://app.zelmar.be/", Settings{.zoom = 1.25});
//   auto window = windows::create_app_window(t.app(), "main", ...);
//   auto* view = t.backend->window("main");

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"
#include "bridge/downloads_state.h"
#include "framework/app.h"
#include "fakes/manual_clock.h"
#include "framework/headless/headless_backend.h"
#include "core/config.h"
#include "core/i18n/lang.h"
#include "core/settings.h"
#include "core/settings_saves.h"
#include "core/site.h"
#include "platform/memory_credential_store.h"
#include "windows/window_state_types.h"
#ifdef ZELMAR_TEST_APP_BRIDGE
#include "bridge/bridge_hooks.h"
#endif

namespace zelmar::testing {

class TestApp {
public:
    explicit TestApp(std::string_view site = "https://app.zelmar.be/", Settings settings = {},
                     framework::AppBuilder builder = {}, std::string update_key = {})
        : backend(std::make_shared<framework::headless::HeadlessBackend>())
    {
        auto url = Url::parse(site);
        if (!url)
            throw std::runtime_error("not a site address: " + url.error().text);
        settings_state = std::make_shared<SettingsState>(settings, [this](const Settings& s) -> Status {
            saves.push_back(s);
            if (save_failure)
                return fail(*save_failure);
            return ok();
        });
        builder.plugin(std::make_shared<SettingsSaves>());
        builder.manage(std::make_shared<Site>(Site{*url}))
            .manage(std::make_shared<i18n::Lang>(i18n::Lang::En))
            .manage(settings_state)
            .manage(std::make_shared<windows::Zoom>())
            .manage(std::make_shared<windows::PendingDownloads>())
            .manage(std::make_shared<windows::HandOverPace>(clock))
            .manage(std::make_shared<bridge::Downloads>())
            .manage<platform::CredentialStore>(credentials);
        auto context = config::create_app_context();
        context.plugins["updater"]["pubkey"] = std::move(update_key);
        auto built = builder.build(backend, std::move(context));
        if (!built)
            throw std::runtime_error("the test app was not built: " + built.error().text);
        m_app.emplace(std::move(*built));
#ifdef ZELMAR_TEST_APP_BRIDGE
        bridge::add_bridge_hooks(app());
#endif
    }

    framework::AppHandle app() const { return m_app->handle(); }
    framework::App& owner() { return *m_app; }

    std::shared_ptr<framework::headless::HeadlessBackend> backend;
    std::shared_ptr<SettingsState> settings_state;
    // The clock of the web windows' pace of hand-overs to the browser.
    ManualClock clock;
    std::shared_ptr<platform::MemoryCredentialStore> credentials = std::make_shared<platform::MemoryCredentialStore>();
    std::vector<Settings> saves;
    std::optional<std::string> save_failure;

private:
    std::optional<framework::App> m_app;
};

}  // namespace zelmar::testing
