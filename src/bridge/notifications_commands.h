#pragma once

// The page commands of the desktop notifications, as the dispatcher runs
// them, and the page event through which the notifications tell every window
// that their status changed. Served only while Notifications is registered.

#include "bridge/commands.h"
#include "framework/app.h"
#include "framework/invoke.h"
#include "notifications/notifications_status.h"

namespace zelmar::bridge {

bool notifications_available(const framework::AppHandle& app);

// notifications_status: the status. In place.
Answer notifications_status_command(const framework::Invocation& call);
// notifications_signed_in {registration}: the status, or the credential
// store's text. Read in a task, the work on the blocking pool.
Result<BlockingJob> notifications_signed_in_command(const framework::Invocation& call);
// notifications_signed_out: null. Read in a task, the work on the blocking pool.
Result<BlockingJob> notifications_signed_out_command(const framework::Invocation& call);
// set_notification_names {show}: the status, "not signed in" or the settings
// file's text. In place.
Answer set_notification_names_command(const framework::Invocation& call);

// Sends "zelmar-desktop:notifications" with the status to every web window.
// Any thread.
void emit_notifications_event(const framework::AppHandle& app, const notifications::NotificationsStatus& status);

}  // namespace zelmar::bridge
