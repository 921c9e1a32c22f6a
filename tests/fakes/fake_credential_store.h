#pragma once

// An in-memory credential store whose calls can be made to fail, and which
// counts them.

#include <optional>
#include <string>

#include "platform/memory_credential_store.h"

namespace zelmar::testing {

class FakeCredentialStore final : public platform::CredentialStore {
public:
    // When set, the next calls of that kind fail with this text.
    std::optional<std::string> get_error, set_error, remove_error, prepare_write_error;
    int gets = 0, sets = 0, removes = 0, prepare_writes = 0;

    Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override
    {
        ++gets;
        if (get_error)
            return fail(*get_error);
        return m_entries.get(service, account);
    }
    Status set(std::string_view service, std::string_view account, std::string_view secret) override
    {
        ++sets;
        if (set_error)
            return fail(*set_error);
        return m_entries.set(service, account, secret);
    }
    Status remove(std::string_view service, std::string_view account) override
    {
        ++removes;
        if (remove_error)
            return fail(*remove_error);
        return m_entries.remove(service, account);
    }
    Status prepare_write() override
    {
        ++prepare_writes;
        if (prepare_write_error)
            return fail(*prepare_write_error);
        return ok();
    }

    // The secret held, without counting or failing.
    std::optional<std::string> secret(std::string_view service, std::string_view account)
    {
        return m_entries.get(service, account).value_or(std::nullopt);
    }
    std::size_t size() const { return m_entries.size(); }

private:
    platform::MemoryCredentialStore m_entries;
};

}  // namespace zelmar::testing
