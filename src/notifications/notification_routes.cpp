/*
 * Guards the toast-id-to-path map with one mutex; add empties the map when it is full, and find
 * copies the path out and leaves the entry in place.
 */
#include "notifications/notification_routes.h"

#include <utility>

namespace zelmar::notifications {

void NotificationRoutes::add(std::uint32_t toast_id, std::string path)
{
    std::lock_guard lock(m_mutex);
    // At 200 entries the whole map is cleared before the insert, even when the id is already
    // present, so the size drops to 1.
    if (m_paths.size() >= capacity)
        m_paths.clear();
    m_paths.insert_or_assign(toast_id, std::move(path));
}

std::optional<std::string> NotificationRoutes::find(std::uint32_t toast_id) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_paths.find(toast_id);
    if (found == m_paths.end())
        return std::nullopt;
    return found->second;
}

std::size_t NotificationRoutes::size() const
{
    std::lock_guard lock(m_mutex);
    return m_paths.size();
}

}  // namespace zelmar::notifications
