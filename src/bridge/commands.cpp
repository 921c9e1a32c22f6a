/*
 * Holds the bodies of the page commands that touch windows and the offline cache. Each body reads
 * its arguments from the invocation and turns a Status into an Answer through null_or_error. The
 * offline cache commands do not do their work here. They read their arguments and return a
 * BlockingJob, which the dispatcher hands to the blocking pool. The job owns what it needs, so
 * nothing of the call is used once the job runs.
 */
#include "bridge/commands.h"

#include <memory>

#include "base/log.h"
#include "framework/args.h"
#include "core/site.h"
#include "offline_cache/offline_cache.h"
#include "offline_cache/offline_cache_commands.h"
#include "windows/navigation.h"
#include "windows/web_windows.h"

namespace zelmar::bridge {

namespace {

constexpr std::string_view log_target = "zelmar_desktop::bridge";

// The dispatcher routes the cache commands only while offline_cache_available holds, so the state
// looked up here is registered.
std::shared_ptr<offline_cache::OfflineCache> offline_cache(const framework::Invocation& call)
{
    return call.app().state<offline_cache::OfflineCache>();
}

}  // namespace

// A passing Status becomes the JSON text "null". A failing one gives its error, moved out rather
// than copied.
Answer null_or_error(Status status)
{
    if (!status)
        return std::unexpected(std::move(status).error());
    return std::string("null");
}

// This is the responder form of null_or_error, for work that answers after the dispatcher has
// returned.
void answer_null_or_error(framework::Responder& responder, const Status& status)
{
    if (status)
        responder.resolve_null();
    else
        responder.reject(status.error().text);
}

void signed_out(const framework::AppHandle& app, const framework::Window& caller)
{
    // The caller is classified before any window is closed, so it is still known after the loop.
    const bool from_main = caller.label() == windows::main_window_label;
    int closed = 0;
    for (const auto& window : app.windows()) {
        if (window.label() == windows::main_window_label)
            continue;
        auto accepted = window.close();
        // A window is counted only when the close call succeeded and the window accepted it. A
        // refusal or a failed call is skipped.
        if (accepted && *accepted)
            ++closed;
    }
    log::info(log_target, "signed out: {} other window(s) closed", closed);
    // When the call came from "main", that window is neither reloaded nor brought forward.
    if (from_main)
        return;
    if (auto main = app.window(windows::main_window_label)) {
        // A window that has closed meanwhile has nothing to reload.
        (void)main->reload();
        windows::show_main_window(app);
    }
}

Status open_window(const framework::AppHandle& app, std::string_view path)
{
    // There is no address for a path that would leave the site, and that is refused before any
    // window is made.
    auto address = windows::resolve_site_path(app.state<Site>()->url, path);
    if (!address)
        return fail("a path on the site only");
    TRY(windows::open_extra_window(app, *address));
    return ok();
}

Answer open_external_command(const framework::Invocation& call)
{
    auto url = TRY(framework::arg_text(call, "url"));
    return null_or_error(windows::open_external(call.app(), url));
}

Answer open_window_command(const framework::Invocation& call)
{
    auto path = TRY(framework::arg_text(call, "path"));
    return null_or_error(open_window(call.app(), path));
}

Answer signed_out_command(const framework::Invocation& call)
{
    signed_out(call.app(), call.window);
    return std::string("null");
}

bool offline_cache_available(const framework::AppHandle& app)
{
    return app.try_state<offline_cache::OfflineCache>() != nullptr;
}

Result<BlockingJob> offline_cache_read_command(framework::Invocation& call)
{
    // The job holds the shared_ptr, so the cache stays alive while the pool runs the job.
    return BlockingJob([cache = offline_cache(call)] { return offline_cache::offline_cache_read(*cache); });
}

Result<BlockingJob> offline_cache_write_command(framework::Invocation& call)
{
    // The value is taken out of the call, so a large cache text is moved into the job rather than
    // copied.
    auto value = TRY(framework::take_arg_text(call, "cache"));
    return BlockingJob([cache = offline_cache(call), value = std::move(value)] {
        return null_or_error(offline_cache::offline_cache_write(*cache, value.text()));
    });
}

Result<BlockingJob> offline_cache_wipe_command(framework::Invocation& call)
{
    auto member = TRY(framework::arg_text_or_null(call, "member"));
    // The lambda is mutable so that the optional member can be moved into the wipe.
    return BlockingJob([cache = offline_cache(call), member = std::move(member)]() mutable {
        return null_or_error(offline_cache::offline_cache_wipe(*cache, std::move(member)));
    });
}

}  // namespace zelmar::bridge
