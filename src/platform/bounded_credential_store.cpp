#include "platform/bounded_credential_store.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace zelmar::platform {

namespace {

// The answer of one call, shared between the caller and the call's thread,
// so that whichever of them is last frees it.
template <class T>
struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<T> answer;
};

class BoundedCredentialStore final : public CredentialStore {
public:
    BoundedCredentialStore(std::shared_ptr<CredentialStore> store, std::chrono::milliseconds limit)
        : m_store(std::move(store)), m_limit(limit)
    {
    }

    Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override
    {
        return call<Result<std::optional<std::string>>>(
            [service = std::string(service), account = std::string(account)](CredentialStore& store) {
                return store.get(service, account);
            });
    }

    Status set(std::string_view service, std::string_view account, std::string_view secret) override
    {
        return call<Status>([service = std::string(service), account = std::string(account),
                             secret = std::string(secret)](CredentialStore& store) {
            return store.set(service, account, secret);
        });
    }

    Status remove(std::string_view service, std::string_view account) override
    {
        return call<Status>([service = std::string(service), account = std::string(account)](CredentialStore& store) {
            return store.remove(service, account);
        });
    }

private:
    template <class T, class Call>
    T call(Call work)
    {
        auto pending = std::make_shared<Pending<T>>();
        std::thread([pending, store = m_store, work = std::move(work)]() mutable {
            T answer = work(*store);
            std::lock_guard lock(pending->mutex);
            pending->answer.emplace(std::move(answer));
            pending->done.notify_all();
        }).detach();

        std::unique_lock lock(pending->mutex);
        if (!pending->done.wait_for(lock, m_limit, [&] { return pending->answer.has_value(); })) {
            const auto seconds = std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(m_limit).count());
            return fail(fmt::format("the credential store did not answer within {} s", seconds));
        }
        return std::move(*pending->answer);
    }

    std::shared_ptr<CredentialStore> m_store;
    std::chrono::milliseconds m_limit;
};

}  // namespace

std::shared_ptr<CredentialStore> make_bounded_credential_store(std::shared_ptr<CredentialStore> store,
                                                               std::chrono::milliseconds limit)
{
    return std::make_shared<BoundedCredentialStore>(std::move(store), limit);
}

}  // namespace zelmar::platform
