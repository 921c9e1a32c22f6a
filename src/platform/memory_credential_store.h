#pragma once

// A credential store that lives in memory only, for tests and for running
// without a Secret Service. Safe to use from several threads at once.

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/credential_store.h"

namespace zelmar::platform {

class MemoryCredentialStore final : public CredentialStore {
public:
    Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override;
    Status set(std::string_view service, std::string_view account, std::string_view secret) override;
    Status remove(std::string_view service, std::string_view account) override;

    // The number of entries held.
    std::size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, std::string> m_entries;
};

}  // namespace zelmar::platform
