/*
 * Keeps each secret in a map keyed by the (service, account) pair, next to the mark of the write
 * that stored it, and every member function holds the one mutex for its whole body. A plain set
 * stamps its own mark, while set_marked, get_newer and remove_older decide by comparing the
 * caller's mark with the stored one.
 */
#include "platform/memory_credential_store.h"

#include <algorithm>
#include <chrono>

namespace zelmar::platform {
namespace {

std::pair<std::string, std::string> key_of(std::string_view service, std::string_view account)
{
    return {std::string(service), std::string(account)};
}

WriteMark wall_clock_mark()
{
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock reading before the epoch is clamped to mark 0 rather than going negative.
    return static_cast<WriteMark>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count()));
}

}  // namespace

Result<std::optional<std::string>> MemoryCredentialStore::get(std::string_view service, std::string_view account)
{
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(key_of(service, account));
    if (found == m_entries.end())
        return std::optional<std::string>();
    return std::optional<std::string>(found->second.secret);
}

Result<std::optional<std::string>> MemoryCredentialStore::get_newer(std::string_view service,
                                                                    std::string_view account, WriteMark after)
{
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(key_of(service, account));
    // A stored mark equal to `after` does not count as newer, so it answers none.
    if (found == m_entries.end() || found->second.mark <= after)
        return std::optional<std::string>();
    return std::optional<std::string>(found->second.secret);
}

Status MemoryCredentialStore::set(std::string_view service, std::string_view account, std::string_view secret)
{
    std::lock_guard lock(m_mutex);
    auto& held = m_entries[key_of(service, account)];
    // The mark keeps rising for one entry even when the clock lags. For example, after set_marked
    // stored 2000000 and the clock reads 1500000, the new mark is 2000001.
    held.mark = std::max(held.mark + 1, wall_clock_mark());
    held.secret = secret;
    return ok();
}

Status MemoryCredentialStore::set_marked(std::string_view service, std::string_view account,
                                         std::string_view secret, WriteMark mark)
{
    std::lock_guard lock(m_mutex);
    auto [held, made] = m_entries.try_emplace(key_of(service, account));
    // An equal mark still overwrites, so of two writes with the same mark the one that lands last
    // stays.
    if (made || held->second.mark <= mark)
        held->second = Marked{std::string(secret), mark};
    return ok();
}

Status MemoryCredentialStore::remove(std::string_view service, std::string_view account)
{
    std::lock_guard lock(m_mutex);
    m_entries.erase(key_of(service, account));
    return ok();
}

Status MemoryCredentialStore::remove_older(std::string_view service, std::string_view account, WriteMark before)
{
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(key_of(service, account));
    // The comparison is strict, so an entry whose mark equals `before` is kept.
    if (found != m_entries.end() && found->second.mark < before)
        m_entries.erase(found);
    return ok();
}

std::size_t MemoryCredentialStore::size() const
{
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

std::optional<WriteMark> MemoryCredentialStore::mark(std::string_view service, std::string_view account) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(key_of(service, account));
    if (found == m_entries.end())
        return std::nullopt;
    return found->second.mark;
}

}  // namespace zelmar::platform
