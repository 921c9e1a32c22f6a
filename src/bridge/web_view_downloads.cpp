/*
 * Follows the downloads a web view makes, from request to finish. A request stores its destination
 * by URL in PendingDownloads. A finish removes that entry and, on success, records the file
 * through record_download so that the page gets its download event.
 */
#include "bridge/web_view_downloads.h"

#include <mutex>
#include <optional>

#include "base/log.h"
#include "bridge/download_files.h"
#include "bridge/downloads.h"
#include "windows/window_state_types.h"

namespace zelmar::bridge {
namespace {

// Logged with the rest of the web windows' doings.
constexpr std::string_view log_target = "zelmar_desktop::windows";

}  // namespace

bool on_download(const framework::Window& view, framework::DownloadEvent& event)
{
    track_download(view, event);
    return true;
}

void track_download(const framework::Window& view, const framework::DownloadEvent& event)
{
    auto pending = view.app().state<windows::PendingDownloads>();
    if (event.kind == framework::DownloadEvent::Kind::Requested) {
        log::info(log_target, "{}", download_requested_line(event.url, event.destination));
        std::lock_guard lock(pending->mutex);
        // insert_or_assign means a repeated request for the same URL overwrites the older
        // destination.
        pending->by_url.insert_or_assign(event.url, event.destination);
        return;
    }

    std::optional<std::filesystem::path> destination;
    {
        std::lock_guard lock(pending->mutex);
        // The entry is removed on every finish, whether it succeeded or not, so the map does not
        // keep finished URLs.
        if (auto found = pending->by_url.find(event.url); found != pending->by_url.end()) {
            destination = std::move(found->second);
            pending->by_url.erase(found);
        }
    }
    log::info(log_target, "{}", download_finished_line(event.url, event.path, event.success));
    // The event's own path wins; for example, with no event path and a remembered "/D/a.pdf",
    // /D/a.pdf is recorded.
    const std::optional<std::filesystem::path>& path = event.path ? event.path : destination;
    if (event.success && path)
        record_download(view, *path);
}

}  // namespace zelmar::bridge
