#include "bridge/dispatcher.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "badge/taskbar_badge.h"
#include "bridge/commands.h"
#include "bridge/downloads.h"
#include "bridge/notifications_commands.h"
#include "bridge/update_commands.h"
#include "bridge/workstation_commands.h"
#include "capture/capture_window.h"
#include "framework/runtime.h"

namespace zelmar::bridge {

namespace {

using framework::Invocation;

// Where a command runs: before the dispatcher returns (quick work on the
// main thread), in a task on the runtime, or in a task that hands its work
// to the runtime's blocking pool and awaits it (the disk, the credential
// store, the service), so that the main loop never waits on them.
enum class Runs { InPlace, Task, Pool };

struct Route {
    std::string_view name;
    Runs runs;
    // InPlace and Task: the whole command.
    Answer (*run)(const Invocation&) = nullptr;
    // Pool: reads the arguments in the task and gives the pool's job.
    Result<BlockingJob> (*prepare)(const Invocation&) = nullptr;
    // Whether the command's state object is there; always when none.
    bool (*available)(const framework::AppHandle&) = nullptr;
};

// The nineteen page commands.
constexpr std::array routes{
    Route{"open_external", Runs::InPlace, open_external_command},
    Route{"show_download", Runs::InPlace, show_download_command},
    Route{"set_badge", Runs::InPlace, badge::set_badge_command},
    Route{"workstation_status", Runs::InPlace, workstation_status_command, nullptr, workstation_available},
    Route{"update_status", Runs::InPlace, update_status_command, nullptr, updates_available},
    Route{"save_download", Runs::Task, save_download_command},
    Route{"capture_window", Runs::Task, capture::capture_window_command},
    Route{"open_window", Runs::Task, open_window_command},
    Route{"signed_out", Runs::Task, signed_out_command},
    Route{"install_update", Runs::Task, install_update_command, nullptr, updates_available},
    Route{"pair_workstation", Runs::Pool, nullptr, pair_workstation_command, workstation_available},
    Route{"workstation_signed_in", Runs::Pool, nullptr, workstation_signed_in_command, workstation_available},
    Route{"offline_cache_read", Runs::Pool, nullptr, offline_cache_read_command, offline_cache_available},
    Route{"offline_cache_write", Runs::Pool, nullptr, offline_cache_write_command, offline_cache_available},
    Route{"offline_cache_wipe", Runs::Pool, nullptr, offline_cache_wipe_command, offline_cache_available},
    Route{"notifications_status", Runs::InPlace, notifications_status_command, nullptr, notifications_available},
    Route{"notifications_signed_in", Runs::Pool, nullptr, notifications_signed_in_command, notifications_available},
    Route{"notifications_signed_out", Runs::Pool, nullptr, notifications_signed_out_command, notifications_available},
    Route{"set_notification_names", Runs::InPlace, set_notification_names_command, nullptr, notifications_available},
};

const Route* find_route(std::string_view name)
{
    auto found = std::ranges::find(routes, name, &Route::name);
    return found == routes.end() ? nullptr : &*found;
}

Answer run_on_pool(const Route& route, const Invocation& call)
{
    auto job = TRY(route.prepare(call));
    auto done = call.app().spawn_blocking(std::move(job));
    return framework::join(done);
}

void respond(framework::Responder& responder, const Answer& answer)
{
    if (answer)
        responder.resolve_json(*answer);
    else
        responder.reject(answer.error().text);
}

}  // namespace

bool dispatch_command(Invocation& call)
{
    const Route* route = find_route(call.command);
    if (!route || (route->available && !route->available(call.app())))
        return false;
    if (route->runs == Runs::InPlace) {
        respond(call.responder, route->run(call));
        return true;
    }
    // The task owns a copy of the call. The page gets one answer: the
    // command's, the runtime's text should the task throw, or the
    // responder's own should the task never run.
    call.app().spawn_command(call.responder, [route, call](framework::Responder& responder) {
        respond(responder, route->runs == Runs::Pool ? run_on_pool(*route, call) : route->run(call));
    });
    return true;
}

}  // namespace zelmar::bridge
