#pragma once

// The files that reach the user's Downloads folder, from a page's
// saveDownload or from a download the web view made itself. Each is recorded
// under an id, announced to the page that caused it with the page event
// "zelmar-desktop:download" ({"id":…,"name":…}), and can be shown selected in
// the file manager with showDownload. Ids are not kept across runs.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/result.h"
#include "framework/app.h"
#include "framework/invoke.h"
#include "framework/window.h"

namespace zelmar::bridge {

// The id of the next recorded file, process-wide, starting at 1. Saved
// documents and web-view downloads share it; taking an id and counting on is
// one atomic step, so ids are never given twice in a run.
std::atomic<std::uint32_t>& download_counter();

// Gives the file the next id, keeps id → path in Downloads (the state
// object) and sends "zelmar-desktop:download" to this web view only (a view
// that cannot run the script misses it). The id. Any thread.
std::uint32_t record_download(const framework::Window& view, const std::filesystem::path& path);

// Shows the recorded file selected in its folder, through the opener, and
// returns at once; done gets the outcome: "unknown download" for an id that
// was never given in this run, else the opener's error text (on the main
// thread once the file manager has answered).
void reveal_download(const framework::AppHandle& app, std::uint32_t id, std::function<void(Status)> done);

// A page's document: the raw body's bytes written as a new file in the
// Downloads folder under the cleaned "Zelmar-Filename" name, then recorded for
// the calling view. Errors: "expected the file's bytes" for a body that is not
// raw bytes, then those of save_download_file. Writes the file itself: a task,
// never the main thread.
Status save_download(const framework::Invocation& call);

// The page commands: save_download (a task) and show_download {id} (started
// in place, answered when the file manager has answered); both answer null.
Result<std::string> save_download_command(const framework::Invocation& call);
void show_download_command(const framework::Invocation& call, framework::Responder responder);

}  // namespace zelmar::bridge
