#pragma once

// The downloads that a web view makes itself (a link with "download", an
// answer the site sends as an attachment). Every one may go ahead, to where
// the web view chose; each is logged, and one that finished well is recorded
// like a saved document, so that its page gets "zelmar-desktop:download".

#include "framework/window.h"

namespace zelmar::bridge {

// The download hook of every web window: hands the event to track_download
// and always lets the download go ahead, its destination unchanged. Main
// thread.
bool on_download(const framework::Window& view, framework::DownloadEvent& event);

// A request logs "download requested: {url} -> {destination}" and remembers
// the destination under the URL in windows::PendingDownloads (a second
// request of the same URL replaces it). A finish takes the URL's entry out,
// logs "download finished: {url} -> {None or Some("path")}, success={}",
// and, when it succeeded, records the event's path, or failing that the
// remembered destination (with neither, nothing is recorded).
void track_download(const framework::Window& view, const framework::DownloadEvent& event);

}  // namespace zelmar::bridge
