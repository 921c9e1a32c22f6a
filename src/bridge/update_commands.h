#pragma once

// The page commands of the self-update: update_status (in place) answers the
// update status; install_update (a task) checks, downloads and installs, and
// on success the process ends before it answers. Both are served only while
// Updates is registered. Beside them, the page event of the update status.

#include "bridge/commands.h"

namespace zelmar::updates {
struct UpdateStatus;
}

namespace zelmar::bridge {

// Tells every web window the update's new status: the event
// zelmar-desktop:update with the status's JSON. Any thread.
void emit_update_event(const framework::AppHandle& app, const updates::UpdateStatus& status);

bool updates_available(const framework::AppHandle& app);
Answer update_status_command(const framework::Invocation& call);
Answer install_update_command(const framework::Invocation& call);

}  // namespace zelmar::bridge
