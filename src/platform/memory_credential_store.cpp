#include "platform/memory_credential_store.h"

namespace zelmar::platform {
namespace {

std::pair<std::string, std::string> key_of(std::string_view service, std::string_view account)
{
    return {std::string(service), std::string(account)};
}

}  // namespace

Result<std::optional<std::string>> MemoryCredentialStore::get(std::string_view service, std::string_view account)
{
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(key_of(service, account));
    if (found == m_entries.end())
        return std::optional<std::string>();
    return std::optional<std::string>(found->second);
}

Status MemoryCredentialStore::set(std::string_view service, std::string_view account, std::string_view secret)
{
    std::lock_guard lock(m_mutex);
    m_entries.insert_or_assign(key_of(service, account), std::string(secret));
    return ok();
}

Status MemoryCredentialStore::remove(std::string_view service, std::string_view account)
{
    std::lock_guard lock(m_mutex);
    m_entries.erase(key_of(service, account));
    return ok();
}

std::size_t MemoryCredentialStore::size() const
{
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

}  // namespace zelmar::platform
