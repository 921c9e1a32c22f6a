/*
 * Page commands of the workstation, bound to the registered Workstation state. The status command
 * serializes at once. Pairing and sign-in read their argument now and defer the work into a
 * BlockingJob, which holds the app, the argument and a shared pointer to the station so it can
 * outlive the call. emit_workstation_event broadcasts a status to every window.
 */
#include "bridge/workstation_commands.h"

#include <memory>
#include <utility>

#include "bridge/page_events.h"
#include "framework/args.h"
#include "workstation/workstation.h"

namespace zelmar::bridge {

namespace {

using workstation::Workstation;

std::shared_ptr<Workstation> workstation_of(const framework::Invocation& call)
{
    return call.app().state<Workstation>();
}

}  // namespace

void emit_workstation_event(const framework::AppHandle& app, const workstation::WorkstationStatus& status)
{
    emit_to_all_windows(app, PageEvent::Workstation, workstation::serialize_workstation_status(status));
}

bool workstation_available(const framework::AppHandle& app)
{
    return app.try_state<Workstation>() != nullptr;
}

Answer workstation_status_command(const framework::Invocation& call)
{
    return workstation::serialize_workstation_status(workstation_of(call)->status());
}

Result<BlockingJob> pair_workstation_command(framework::Invocation& call)
{
    // An argument error returns here, before any job is created.
    auto code = TRY(framework::arg_text(call, "code"));
    return BlockingJob([app = call.app(), code = std::move(code), station = workstation_of(call)]() -> Answer {
        // A pairing error becomes the job's answer; a success answers with the new status as JSON.
        auto status = TRY(station->pair(app, code));
        return workstation::serialize_workstation_status(status);
    });
}

Result<BlockingJob> workstation_signed_in_command(framework::Invocation& call)
{
    // The token may be absent; the result is moved into the job as it is.
    auto access_token = TRY(framework::arg_text_or_null(call, "accessToken"));
    return BlockingJob(
        [app = call.app(), access_token = std::move(access_token), station = workstation_of(call)]() mutable -> Answer {
            return null_or_error(station->set_signed_in(app, std::move(access_token)));
        });
}

}  // namespace zelmar::bridge
