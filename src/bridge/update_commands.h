#pragma once

// The page commands of the self-update: update_status (in place) answers the
// update status; install_update (a task) checks, downloads and installs, and
// on success the process ends before it answers. Both are served only while
// Updates is registered.

#include "bridge/commands.h"

namespace zelmar::bridge {

bool updates_available(const framework::AppHandle& app);
Answer update_status_command(const framework::Invocation& call);
Answer install_update_command(const framework::Invocation& call);

}  // namespace zelmar::bridge
