#pragma once

// Three state objects of the web windows, registered at start-up, each
// behind its own lock.

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"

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

// The pace of the hand-overs to the system's handler (the browser, the mail
// program) that no user's action started: when the last one went, on the
// clock it is kept by (real_clock() in the program).
struct HandOverPace {
    explicit HandOverPace(const Clock& clock) : clock(clock) {}
    const Clock& clock;
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> last;  // guarded by mutex
};

}  // namespace zelmar::windows
