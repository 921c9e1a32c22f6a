#pragma once

// A credential store whose calls wait until the test opens it, as a Secret
// Service does while its unlock prompt is unanswered. It counts its lookups.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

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

    // An entry kept before, which the store holds while it is locked.
    void put(std::string_view service, std::string_view account, std::string_view secret)
    {
        (void)m_entries.set(service, account, secret);
    }

    // The secret held, without waiting.
    std::optional<std::string> secret(std::string_view service, std::string_view account)
    {
        return m_entries.get(service, account).value_or(std::nullopt);
    }

    // Once open, every lookup fails with `text` (a service that went away).
    void fail_with(std::string text) { m_failure = std::move(text); }

    Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override
    {
        ++gets;
        wait();
        if (m_failure)
            return fail(*m_failure);
        return m_entries.get(service, account);
    }
    Status set(std::string_view service, std::string_view account, std::string_view secret) override
    {
        ++sets;
        wait();
        return m_entries.set(service, account, secret);
    }
    Status remove(std::string_view service, std::string_view account) override
    {
        wait();
        return m_entries.remove(service, account);
    }

    void user_asked() override { ++user_requests; }

    std::atomic<int> gets = 0;
    std::atomic<int> sets = 0;
    std::atomic<int> user_requests = 0;

private:
    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_open; });
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    std::optional<std::string> m_failure;
    platform::MemoryCredentialStore m_entries;
};

}  // namespace zelmar::testing
