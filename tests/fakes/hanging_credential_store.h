#pragma once

// A credential store whose calls wait until the test opens it, as a Secret
// Service does while its unlock prompt is unanswered.

#include <condition_variable>
#include <mutex>

#include "platform/memory_credential_store.h"

namespace zelmar::testing {

class HangingStore final : public platform::CredentialStore {
public:
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

    Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override
    {
        wait();
        return m_entries.get(service, account);
    }
    Status set(std::string_view service, std::string_view account, std::string_view secret) override
    {
        wait();
        return m_entries.set(service, account, secret);
    }
    Status remove(std::string_view service, std::string_view account) override
    {
        wait();
        return m_entries.remove(service, account);
    }

private:
    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_open; });
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    platform::MemoryCredentialStore m_entries;
};

}  // namespace zelmar::testing
