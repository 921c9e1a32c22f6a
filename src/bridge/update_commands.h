#pragma once

// The page commands of the self-update: update_status (in place) answers the
// update status; install_update is started in place and answered by the
// update task, which checks, downloads and installs (on success the process
// ends before it answers), so no task thread waits for it. Both are served only while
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
void install_update_command(const framework::Invocation& call, framework::Responder responder);

}  // namespace zelmar::bridge
