#pragma once

// A launcher entry that keeps every update it was given, and fails them all
// with a scripted text when one is set.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/launcher_entry.h"

namespace zelmar::fakes {

class RecordingLauncherEntry final : public platform::LauncherEntry {
public:
    struct Update {
        std::string app_uri;
        std::int64_t count = 0;
        bool count_visible = false;
        bool operator==(const Update&) const = default;
    };

    Status update(std::string_view app_uri, std::int64_t count, bool count_visible) override
    {
        std::lock_guard lock(m_mutex);
        m_updates.push_back({std::string(app_uri), count, count_visible});
        if (failure)
            return zelmar::fail(*failure);
        return zelmar::ok();
    }

    std::vector<Update> updates() const
    {
        std::lock_guard lock(m_mutex);
        return m_updates;
    }

    // Set before use: every update fails with this text (and is still recorded).
    std::optional<std::string> failure;

private:
    mutable std::mutex m_mutex;
    std::vector<Update> m_updates;
};

}  // namespace zelmar::fakes
