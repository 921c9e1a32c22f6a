#pragma once

// The page commands of the workstation: workstation_status in place, and
// pair_workstation {code} and workstation_signed_in {accessToken} read in a
// task with their work on the blocking pool. Served only while the
// workstation is registered. Beside them, the page event of its status.

#include "bridge/commands.h"

namespace zelmar::workstation {
struct WorkstationStatus;
}

namespace zelmar::bridge {

// Tells every web window the workstation's new status: the event
// zelmar-desktop:workstation with the status's JSON. Any thread.
void emit_workstation_event(const framework::AppHandle& app, const workstation::WorkstationStatus& status);

bool workstation_available(const framework::AppHandle& app);

// The status as JSON.
Answer workstation_status_command(const framework::Invocation& call);
// The status after pairing, or the pairing's error text.
Result<BlockingJob> pair_workstation_command(const framework::Invocation& call);
// Null, or "revoked", "offline" or the service's detail. Without a token (a
// missing key or null) the member signed out.
Result<BlockingJob> workstation_signed_in_command(const framework::Invocation& call);

}  // namespace zelmar::bridge
