/*
 * Serves the update status and install commands from the registered Updates state, and broadcasts
 * status changes to every window as the update page event.
 */
#include "bridge/update_commands.h"

#include "bridge/commands.h"
#include "bridge/page_events.h"
#include "updates/updates.h"

namespace zelmar::bridge {

void emit_update_event(const framework::AppHandle& app, const updates::UpdateStatus& status)
{
    emit_to_all_windows(app, PageEvent::Update, updates::serialize_update_status(status));
}

bool updates_available(const framework::AppHandle& app)
{
    return app.try_state<updates::Updates>() != nullptr;
}

Answer update_status_command(const framework::Invocation& call)
{
    return updates::serialize_update_status(call.app().state<updates::Updates>()->status());
}

void install_update_command(const framework::Invocation& call, framework::Responder responder)
{
    // Returns at once; the responder copied into the callback answers null or the error when the
    // install reports its outcome.
    call.app().state<updates::Updates>()->start_install_update(
        [responder](Status installed) mutable { answer_null_or_error(responder, installed); });
}

}  // namespace zelmar::bridge
