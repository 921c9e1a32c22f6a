#pragma once

// The program's launcher entry on the desktop: docks and panels that follow
// com.canonical.Unity.LauncherEntry (GNOME's Dash to Dock, KDE's task manager,
// Plank, ...) draw a count on the launcher of the program's desktop entry.
// The program only announces; a desktop without such a dock shows nothing,
// and that is no failure.

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/result.h"

namespace zelmar::platform {

class LauncherEntry {
public:
    virtual ~LauncherEntry() = default;
    // Announces the count of the desktop entry app_uri
    // ("application://be.zelmar.desktop.desktop"), shown or hidden. Does not
    // wait for anyone to listen. Any thread; the error carries the bus's text.
    virtual Status update(std::string_view app_uri, std::int64_t count, bool count_visible) = 0;
};

// The "Update" signal on the user's session bus (defined in
// linux/launcher_entry_linux.cpp). The bus is reached at the first update.
std::unique_ptr<LauncherEntry> make_launcher_entry();

}  // namespace zelmar::platform
