#include "bridge/downloads.h"

#include <mutex>
#include <optional>

#include "bridge/download_files.h"
#include "bridge/downloads_state.h"
#include "bridge/page_events.h"
#include "framework/args.h"
#include "framework/services.h"
#include "platform/folders.h"

namespace zelmar::bridge {

std::atomic<std::uint32_t>& download_counter()
{
    static std::atomic<std::uint32_t> counter{1};
    return counter;
}

std::uint32_t record_download(const framework::Window& view, const std::filesystem::path& path)
{
    const std::uint32_t id = download_counter().fetch_add(1);
    {
        auto downloads = view.app().state<Downloads>();
        std::lock_guard lock(downloads->mutex);
        downloads->files.emplace(id, path);
    }
    emit_to_window(view, PageEvent::Download, saved_download_json(saved_download(id, path)));
    return id;
}

Status reveal_download(const framework::AppHandle& app, std::uint32_t id)
{
    std::optional<std::filesystem::path> path;
    {
        auto downloads = app.state<Downloads>();
        std::lock_guard lock(downloads->mutex);
        if (auto found = downloads->files.find(id); found != downloads->files.end())
            path = found->second;
    }
    if (!path)
        return fail("unknown download");
    auto opener = app.try_state<framework::Opener>();
    if (!opener)
        return fail("no file manager to show the download in");
    // Recorded paths are absolute already; a relative one would name another
    // file once the working folder changed.
    std::error_code ignored;
    std::filesystem::path absolute = std::filesystem::absolute(*path, ignored);
    return opener->reveal(absolute.empty() ? *path : absolute);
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

Result<std::string> show_download_command(const framework::Invocation& call)
{
    const std::uint32_t id = TRY(framework::arg_u32(call, "id"));
    TRY_STATUS(reveal_download(call.app(), id));
    return "null";
}

}  // namespace zelmar::bridge
