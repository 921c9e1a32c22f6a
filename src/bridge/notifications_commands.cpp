/*
 * Page commands for desktop notifications, each working on the Notifications state that the app
 * holds. The status and set-names commands run in place and answer the serialized status. The
 * signed-in and signed-out commands read their arguments now but return a BlockingJob, which runs
 * later on the blocking pool. Each job captures the app, a shared pointer to the state and any
 * parsed registration. emit_notifications_event broadcasts a status to every window.
 */
#include "bridge/notifications_commands.h"

#include <memory>

#include "bridge/page_events.h"
#include "framework/args.h"
#include "notifications/notifications.h"
#include "notifications/registration.h"

namespace zelmar::bridge {

namespace {

std::shared_ptr<notifications::Notifications> notifications_of(const framework::Invocation& call)
{
    // This uses state<>, not try_state as notifications_available does, so it assumes
    // Notifications is registered.
    return call.app().state<notifications::Notifications>();
}

Answer status_answer(Result<notifications::NotificationsStatus> status)
{
    // An error's text is passed on unchanged; a success becomes the status JSON.
    if (!status)
        return std::unexpected(std::move(status).error());
    return notifications::serialize_notifications_status(*status);
}

}  // namespace

bool notifications_available(const framework::AppHandle& app)
{
    return app.try_state<notifications::Notifications>() != nullptr;
}

Answer notifications_status_command(const framework::Invocation& call)
{
    return notifications::serialize_notifications_status(notifications_of(call)->status(call.app()));
}

Result<BlockingJob> notifications_signed_in_command(const framework::Invocation& call)
{
    // A bad registration argument fails here, before any job is made.
    auto registration = TRY(notifications::arg_registration(call, "registration"));
    // The captured shared_ptr keeps the state alive until the job has run.
    return BlockingJob([app = call.app(), notifications = notifications_of(call),
                        registration = std::move(registration)] {
        return status_answer(notifications->signed_in(app, registration));
    });
}

Result<BlockingJob> notifications_signed_out_command(const framework::Invocation& call)
{
    return BlockingJob([app = call.app(), notifications = notifications_of(call)]() -> Answer {
        notifications->signed_out(app);
        // "null" is the JSON text of the answer.
        return std::string("null");
    });
}

Answer set_notification_names_command(const framework::Invocation& call)
{
    auto show = TRY(framework::arg_bool(call, "show"));
    return status_answer(notifications_of(call)->set_show_names(call.app(), show));
}

void emit_notifications_event(const framework::AppHandle& app, const notifications::NotificationsStatus& status)
{
    emit_to_all_windows(app, PageEvent::Notifications, notifications::serialize_notifications_status(status));
}

}  // namespace zelmar::bridge
