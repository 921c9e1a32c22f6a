#pragma once

// The page commands whose work lives in the web windows, and the bodies of
// the commands as the dispatcher runs them: each reads its arguments from
// the call (the argument error when one is wrong) and gives the answer's
// value, or the error text that the page's promise rejects with.

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/app.h"
#include "framework/invoke.h"

namespace zelmar::bridge {

// A command's answer: its result as JSON text ("null" when it has none),
// the record's own JSON form; or the error's text.
using Answer = Result<std::string>;

// "null" for a command whose work succeeded, or its error.
Answer null_or_error(Status status);

// The same answer given to a command started in place, when its work ends.
void answer_null_or_error(framework::Responder& responder, const Status& status);

// Work for the runtime's blocking pool, made once a command has read its
// arguments.
using BlockingJob = std::move_only_function<Answer()>;

// The page signed out: every window but "main" is asked to close (refusals
// are not counted), "signed out: {} other window(s) closed" is logged, and
// when the call came from another window, "main" is reloaded and brought
// forward. Waits for window operations: a task, never the main thread.
void signed_out(const framework::AppHandle& app, const framework::Window& caller);

// Opens a path of the site ("/agenda") in a new window: "a path on the site
// only" for a path that does not stay on the site, else the window's
// creation error. A task.
Status open_window(const framework::AppHandle& app, std::string_view path);

// --- the command bodies

// open_external {url}: in place.
Answer open_external_command(const framework::Invocation& call);
// open_window {path}: a task.
Answer open_window_command(const framework::Invocation& call);
// signed_out, for the calling window: a task.
Answer signed_out_command(const framework::Invocation& call);

// offline_cache_read, offline_cache_write {cache}, offline_cache_wipe
// {member}: read in a task (the cache's value taken out of the call), the
// work on the blocking pool. Served only while the offline cache is
// registered.
bool offline_cache_available(const framework::AppHandle& app);
Result<BlockingJob> offline_cache_read_command(framework::Invocation& call);
Result<BlockingJob> offline_cache_write_command(framework::Invocation& call);
Result<BlockingJob> offline_cache_wipe_command(framework::Invocation& call);

}  // namespace zelmar::bridge
