#pragma once

// Which page of the site each toast of this run opens when it is clicked: a
// map from toast id to the notification's site path. It is never pruned one
// entry at a time: when it holds `capacity` entries at the moment a toast is
// added, it is emptied first, so it stays small over a long run and the
// click-through of older toasts is lost in blocks. Safe from any thread.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace zelmar::notifications {

class NotificationRoutes {
public:
    static constexpr std::size_t capacity = 200;

    // Remembers the toast's path, replacing an entry under the same id.
    void add(std::uint32_t toast_id, std::string path);
    // The toast's path; the entry stays, so a second click opens it again.
    std::optional<std::string> find(std::uint32_t toast_id) const;
    std::size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::uint32_t, std::string> m_paths;
};

}  // namespace zelmar::notifications
