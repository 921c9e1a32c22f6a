#pragma once

// The files that pages saved into the Downloads folder, by the id that the
// page got back, so that a page can later ask to show one. Registered empty
// at start-up; the download commands fill and read it under its lock.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>

namespace zelmar::bridge {

struct Downloads {
    std::mutex mutex;
    std::map<std::uint32_t, std::filesystem::path> files;  // guarded by mutex
};

}  // namespace zelmar::bridge
