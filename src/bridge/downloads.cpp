/*
 * Records files that land in the Downloads folder under process-wide ids, tells the web view that
 * caused each one, and shows a recorded file in the file manager on request. save_download writes
 * the page's raw bytes through save_download_file and then calls record_download.
 * show_download_command reads the id and hands it to reveal_download, which looks up the path in
 * the Downloads state and passes it to the opener. The map is read and written only under its
 * mutex, and the lock is released before the event is sent or the opener is called.
 */
#include "bridge/downloads.h"

#include <mutex>
#include <optional>

#include "bridge/commands.h"
#include "bridge/download_files.h"
#include "bridge/downloads_state.h"
#include "bridge/page_events.h"
#include "framework/args.h"
#include "framework/services.h"
#include "platform/folders.h"

namespace zelmar::bridge {

std::atomic<std::uint32_t>& download_counter()
{
    // fetch_add returns the old value, so the first id is 1 and the next call gets 2.
    static std::atomic<std::uint32_t> counter{1};
    return counter;
}

std::uint32_t record_download(const framework::Window& view, const std::filesystem::path& path)
{
    const std::uint32_t id = download_counter().fetch_add(1);
    {
        // The lock scope ends before the event is sent, so posting the script never happens while
        // the map is locked.
        auto downloads = view.app().state<Downloads>();
        std::lock_guard lock(downloads->mutex);
        downloads->files.emplace(id, path);
    }
    // The event's detail carries the same id that the page later passes to show_download.
    emit_to_window(view, PageEvent::Download, saved_download_json(saved_download(id, path)));
    return id;
}

void reveal_download(const framework::AppHandle& app, std::uint32_t id, std::function<void(Status)> done)
{
    std::optional<std::filesystem::path> path;
    {
        // The path is copied out under the lock, so the opener runs without holding it.
        auto downloads = app.state<Downloads>();
        std::lock_guard lock(downloads->mutex);
        if (auto found = downloads->files.find(id); found != downloads->files.end())
            path = found->second;
    }
    if (!path) {
        done(fail("unknown download"));
        return;
    }
    auto opener = app.try_state<framework::Opener>();
    if (!opener) {
        done(fail("no file manager to show the download in"));
        return;
    }
    // Recorded paths are absolute already; a relative one would name another
    // file once the working folder changed.
    std::error_code ignored;
    // If absolute fails, the error code is set and the result is empty, so the recorded path is
    // used as it is.
    std::filesystem::path absolute = std::filesystem::absolute(*path, ignored);
    opener->reveal(absolute.empty() ? *path : absolute, std::move(done));
}

Status save_download(const framework::Invocation& call)
{
    const auto* raw = std::get_if<framework::RawBody>(&call.body);
    if (!raw)
        return fail("expected the file's bytes");
    const std::optional<std::string> header = raw->header("Zelmar-Filename");
    const std::filesystem::path path = TRY(save_download_file(
        platform::downloads_folder(), header ? std::optional<std::string_view>(*header) : std::nullopt, raw->bytes));
    record_download(call.window, path);
    return ok();
}

Result<std::string> save_download_command(const framework::Invocation& call)
{
    TRY_STATUS(save_download(call));
    return "null";
}

void show_download_command(const framework::Invocation& call, framework::Responder responder)
{
    auto id = framework::arg_u32(call, "id");
    if (!id) {
        responder.reject(id.error().text);
        return;
    }
    // The callback keeps a copy of the responder and answers whenever done is called, which may be
    // after this function has returned.
    reveal_download(call.app(), *id,
                    [responder](Status shown) mutable { answer_null_or_error(responder, shown); });
}

}  // namespace zelmar::bridge
