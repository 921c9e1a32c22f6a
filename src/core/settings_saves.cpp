#include "core/settings_saves.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "core/settings.h"

namespace zelmar {

Status SettingsSaves::setup(framework::AppHandle& app)
{
    if (!app.manage(shared_from_this()))
        return fail("settings-saves: the plug-in was added twice");
    return ok();
}

void SettingsSaves::exiting(framework::AppHandle& app)
{
    if (!m_waiting.empty())
        save_now(app, std::exchange(m_waiting, {}));
}

void SettingsSaves::ask(const framework::AppHandle& app, std::string_view log_target)
{
    if (m_resting) {
        if (std::ranges::find(m_waiting, log_target) == m_waiting.end())
            m_waiting.emplace_back(log_target);
        return;
    }
    save_now(app, {std::string(log_target)});
    rest(app);
}

void SettingsSaves::save_now(const framework::AppHandle& app, const std::vector<std::string>& log_targets)
{
    auto saved = app.state<SettingsState>()->lock().save();
    if (!saved)
        for (const auto& target : log_targets)
            log::info(target, "settings not saved: {}", saved.error().text);
}

void SettingsSaves::rest(const framework::AppHandle& app)
{
    m_resting = true;
    // The runtime's timer counts the gap; the end of it is main-loop work. A
    // program that ends meanwhile drops it and writes what waits on its way out.
    app.spawn_after(gap, [app, self = weak_from_this()] {
        // A post refused at the end: the way out writes what waits.
        (void)app.post([app, self] {
            if (auto saves = self.lock())
                saves->rest_ended(app);
        });
    });
}

void SettingsSaves::rest_ended(const framework::AppHandle& app)
{
    m_resting = false;
    if (m_waiting.empty())
        return;
    save_now(app, std::exchange(m_waiting, {}));
    rest(app);
}

}  // namespace zelmar
