#pragma once

// The taskbar badge: a count (the unread notifications) shown on the program's
// windows and on its launcher. Linux taskbars have no overlay icon, so the
// badge is laid over each window's own icon, and the count also goes to the
// launcher entry, whose dock draws it in its own style.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "framework/app.h"
#include "framework/invoke.h"

namespace zelmar::badge {

// Shows the count on every window of the application (hidden ones included)
// and on the launcher entry; 0 clears both. Each window's icon becomes the
// program's default window icon with the badge in its corner (the bare badge
// when the program has no icon); with 0 the default icon is put back. A window
// that refuses the icon is skipped in silence and the others still get it; so
// is a launcher entry that cannot be reached (platform::LauncherEntry, taken
// from the state registry when one is registered). A window opened later
// carries no badge until the next call.
// Any thread: the icons change on the main thread, and a caller elsewhere
// waits for that.
void set_taskbar_badge(const framework::AppHandle& app, std::uint32_t count);

// The page command set_badge {count}: answers null. Runs in place.
Result<std::string> set_badge_command(const framework::Invocation& call);

}  // namespace zelmar::badge
