#include "bridge/dispatcher.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "badge/taskbar_badge.h"
#include "bridge/commands.h"
#include "bridge/download_files.h"
#include "bridge/downloads.h"
#include "bridge/notifications_commands.h"
#include "bridge/update_commands.h"
#include "bridge/workstation_commands.h"
#include "capture/capture_window.h"
#include "framework/args.h"
#include "framework/page_channel.h"
#include "framework/runtime.h"
#include "offline_cache/offline_cache.h"

namespace zelmar::bridge {

namespace {

using framework::Invocation;

// Where a command runs: before the dispatcher returns (quick work on the
// main thread), started in place and answered when a peer answers it, in a
// task on the runtime, or in a task that reads the arguments and hands the
// work to the runtime's blocking pool (the disk, the credential store, the
// service), so that the main loop never waits on them and no task thread
// waits for the pool.
enum class Runs { InPlace, InPlaceAnsweredLater, Task, Pool };

// The longest message of a command whose arguments are small (a URL, a
// path, a code, a token, a registration): a longer one is refused before
// anything of it is read.
constexpr std::size_t small_message_bytes = 64 * 1024;
// An offline cache value: room for one that the cache itself refuses as too
// large, or writes compactly, so that the page meets the cache's own answer.
constexpr std::size_t cache_message_bytes = 4 * offline_cache::max_cache_text;
// A document to save crosses as base64, with its name; the document's own
// size is checked where it is saved.
constexpr std::size_t document_message_bytes = (largest_document_bytes + 2) / 3 * 4 + small_message_bytes;
static_assert(document_message_bytes <= framework::max_message_bytes);

struct Route {
    std::string_view name;
    Runs runs;
    // InPlace and Task: the whole command.
    Answer (*run)(const Invocation&) = nullptr;
    // Pool: reads the arguments (taking them out of the call) and gives the
    // pool's job.
    Result<BlockingJob> (*prepare)(Invocation&) = nullptr;
    // Whether the command's state object is there; always when none.
    bool (*available)(const framework::AppHandle&) = nullptr;
    // InPlaceAnsweredLater: starts the work, which answers the responder.
    void (*start)(const Invocation&, framework::Responder) = nullptr;
    // The longest message text that a call of it may be.
    std::size_t message_limit = small_message_bytes;
};

// The nineteen page commands. Each reads its arguments from the text as the
// page wrote it, where it runs: in place, a value of the wrong type is
// refused at its first byte.
constexpr std::array routes{
    Route{.name = "open_external", .runs = Runs::InPlace, .run = open_external_command},
    Route{.name = "show_download", .runs = Runs::InPlaceAnsweredLater, .start = show_download_command},
    Route{.name = "set_badge", .runs = Runs::InPlace, .run = badge::set_badge_command},
    Route{.name = "workstation_status", .runs = Runs::InPlace, .run = workstation_status_command,
          .available = workstation_available},
    Route{.name = "update_status", .runs = Runs::InPlace, .run = update_status_command, .available = updates_available},
    Route{.name = "save_download", .runs = Runs::Task, .run = save_download_command,
          .message_limit = document_message_bytes},
    Route{.name = "capture_window", .runs = Runs::Task, .run = capture::capture_window_command},
    Route{.name = "open_window", .runs = Runs::Task, .run = open_window_command},
    Route{.name = "signed_out", .runs = Runs::Task, .run = signed_out_command},
    Route{.name = "install_update", .runs = Runs::InPlaceAnsweredLater, .available = updates_available,
          .start = install_update_command},
    Route{.name = "pair_workstation", .runs = Runs::Pool, .prepare = pair_workstation_command,
          .available = workstation_available},
    Route{.name = "workstation_signed_in", .runs = Runs::Pool, .prepare = workstation_signed_in_command,
          .available = workstation_available},
    Route{.name = "offline_cache_read", .runs = Runs::Pool, .prepare = offline_cache_read_command,
          .available = offline_cache_available},
    Route{.name = "offline_cache_write", .runs = Runs::Pool, .prepare = offline_cache_write_command,
          .available = offline_cache_available, .message_limit = cache_message_bytes},
    Route{.name = "offline_cache_wipe", .runs = Runs::Pool, .prepare = offline_cache_wipe_command,
          .available = offline_cache_available},
    Route{.name = "notifications_status", .runs = Runs::InPlace, .run = notifications_status_command,
          .available = notifications_available},
    Route{.name = "notifications_signed_in", .runs = Runs::Pool, .prepare = notifications_signed_in_command,
          .available = notifications_available},
    Route{.name = "notifications_signed_out", .runs = Runs::Pool, .prepare = notifications_signed_out_command,
          .available = notifications_available},
    Route{.name = "set_notification_names", .runs = Runs::InPlace, .run = set_notification_names_command,
          .available = notifications_available},
};

const Route* find_route(std::string_view name)
{
    auto found = std::ranges::find(routes, name, &Route::name);
    return found == routes.end() ? nullptr : &*found;
}

// A command's answer is our JSON writer's text (or the cache's, which the
// program checked before it sealed it): not checked again.
void respond(framework::Responder& responder, Answer answer)
{
    if (answer)
        responder.resolve_written(std::move(*answer));
    else
        responder.reject(answer.error().text);
}

// In the task: the arguments, then the work handed to the pool, which
// answers the call itself when it is done.
void hand_to_pool(const Route& route, Invocation& call, framework::Responder& responder)
{
    auto job = route.prepare(call);
    if (!job) {
        responder.reject(job.error().text);
        return;
    }
    call.app().spawn_blocking_command(responder, [job = std::move(*job)](framework::Responder& answer) mutable {
        respond(answer, job());
    });
}

// A task's command, its raw body decoded here, off the main thread.
Answer decoded_then(Invocation& call, Answer (*run)(const Invocation&))
{
    TRY_STATUS(framework::decode_raw_body(call));
    return run(call);
}

}  // namespace

std::size_t message_limit(std::string_view command)
{
    const Route* route = find_route(command);
    return route ? route->message_limit : small_message_bytes;
}

bool dispatch_call(Invocation& call)
{
    const Route* route = find_route(call.command);
    if (!route || (route->available && !route->available(call.app())))
        return false;
    switch (route->runs) {
    case Runs::InPlace:
        respond(call.responder, route->run(call));
        return true;
    case Runs::InPlaceAnsweredLater:
        route->start(call, call.responder);
        return true;
    case Runs::Task:
    case Runs::Pool:
        break;
    }
    // The task takes the call over, its arguments moved, never copied. The
    // page gets one answer: the command's, the runtime's text should the
    // work throw or be dropped, or the responder's own should nothing answer.
    framework::Responder responder = call.responder;
    call.app().spawn_command(std::move(responder), [route, call = std::move(call)](framework::Responder& answer) mutable {
        if (route->runs == Runs::Pool)
            hand_to_pool(*route, call, answer);
        else
            respond(answer, decoded_then(call, route->run));
    });
    return true;
}

}  // namespace zelmar::bridge
