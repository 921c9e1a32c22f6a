#pragma once

// Two state objects of the web windows, registered empty at start-up, each a
// map behind its own lock.

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace zelmar::windows {

// Each window's current zoom factor, by window label. Entries stay after
// their window closed; labels are never reused, so an old one is never read.
struct Zoom {
    std::mutex mutex;
    std::map<std::string, double, std::less<>> by_label;  // guarded by mutex
};

// The downloads that a web view started and that have not finished yet: the
// download's address to the file it is being saved to.
struct PendingDownloads {
    std::mutex mutex;
    std::map<std::string, std::filesystem::path, std::less<>> by_url;  // guarded by mutex
};

}  // namespace zelmar::windows
