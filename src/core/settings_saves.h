#pragma once

// The settings saves that the main loop asks for, gathered. A change made on
// the main thread (the tray's check item) is in SettingsState at once; its save
// follows at once when no save was made in the last `gap`, else once at the end
// of that gap, for every change made meanwhile. A burst of thousands of clicks
// thus writes the file a few times (one save, then at most one each gap while
// it lasts) instead of once per click, which kept the main loop busy for a
// minute behind the disk while the clicks piled up; nothing is kept per ask.
//
// A plug-in, so that what still waits is written when the program ends. Its
// state lives on the main thread alone.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"

namespace zelmar {

class SettingsSaves final : public framework::Plugin, public std::enable_shared_from_this<SettingsSaves> {
public:
    static constexpr std::chrono::milliseconds gap{500};

    std::string name() const override { return "settings-saves"; }
    // Registers the plug-in in the state registry.
    Status setup(framework::AppHandle& app) override;
    // Writes what waits.
    void exiting(framework::AppHandle& app) override;

    // Asks for a save of the registered SettingsState, whose lock the caller
    // no longer holds. A failed save is logged at info under `log_target` as
    // "settings not saved: {}" (once for each target whose asks it carried);
    // the record in memory keeps the change, and the next save writes it.
    // Main thread.
    void ask(const framework::AppHandle& app, std::string_view log_target);

private:
    void save_now(const framework::AppHandle& app, const std::vector<std::string>& log_targets);
    void rest(const framework::AppHandle& app);
    void rest_ended(const framework::AppHandle& app);

    // A save was made less than `gap` ago; asks wait for the gap's end.
    bool m_resting = false;
    // The log targets of the asks that wait, each once.
    std::vector<std::string> m_waiting;
};

}  // namespace zelmar
