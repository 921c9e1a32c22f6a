#include "platform/bounded_credential_store.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace zelmar::platform {

namespace {

// The answer of one call, shared between its callers and the call's thread,
// so that whichever of them is last frees it.
template <class T>
struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<T> answer;
    // A caller stopped waiting for it.
    bool abandoned = false;
};

using Lookup = Result<std::optional<std::string>>;

// What the wrapper's calls share with their threads, which may outlive it.
struct Shared {
    std::shared_ptr<CredentialStore> store;
    std::function<void()> answered_late;
    std::mutex mutex;
    // The lookups still waiting for the store, by service and account.
    std::map<std::pair<std::string, std::string>, std::shared_ptr<Pending<Lookup>>> lookups;
};

class BoundedCredentialStore final : public CredentialStore {
public:
    BoundedCredentialStore(std::shared_ptr<CredentialStore> store, std::chrono::milliseconds limit,
                           std::function<void()> answered_late)
        : m_shared(std::make_shared<Shared>()), m_limit(limit)
    {
        m_shared->store = std::move(store);
        m_shared->answered_late = std::move(answered_late);
    }

    Lookup get(std::string_view service, std::string_view account) override
    {
        std::pair<std::string, std::string> key{std::string(service), std::string(account)};
        std::shared_ptr<Pending<Lookup>> pending;
        {
            std::lock_guard lock(m_shared->mutex);
            auto& slot = m_shared->lookups[key];
            if (!slot) {
                slot = std::make_shared<Pending<Lookup>>();
                start(slot, [shared = m_shared, key](CredentialStore& store) {
                    Lookup answer = store.get(key.first, key.second);
                    // Gone from the table before its answer is given: a
                    // lookup after this one asks the store again.
                    std::lock_guard lock(shared->mutex);
                    shared->lookups.erase(key);
                    return answer;
                });
            }
            pending = slot;
        }
        return wait(*pending);
    }

    Status set(std::string_view service, std::string_view account, std::string_view secret) override
    {
        auto pending = std::make_shared<Pending<Status>>();
        start(pending, [service = std::string(service), account = std::string(account),
                        secret = std::string(secret)](CredentialStore& store) {
            return store.set(service, account, secret);
        });
        return wait(*pending);
    }

    Status remove(std::string_view service, std::string_view account) override
    {
        auto pending = std::make_shared<Pending<Status>>();
        start(pending, [service = std::string(service), account = std::string(account)](CredentialStore& store) {
            return store.remove(service, account);
        });
        return wait(*pending);
    }

    void watch_availability(std::function<void()> answerable) override
    {
        m_shared->store->watch_availability(std::move(answerable));
    }

private:
    template <class T, class Call>
    void start(const std::shared_ptr<Pending<T>>& pending, Call work)
    {
        std::thread([pending, shared = m_shared, work = std::move(work)]() mutable {
            T answer = work(*shared->store);
            // Only a lookup that found its answer tells that the store
            // answers now; one that failed says nothing new.
            bool answered = false;
            if constexpr (std::is_same_v<T, Lookup>)
                answered = answer.has_value();
            bool late = false;
            {
                std::lock_guard lock(pending->mutex);
                pending->answer.emplace(std::move(answer));
                late = pending->abandoned;
                pending->done.notify_all();
            }
            if (late && answered && shared->answered_late)
                shared->answered_late();
        }).detach();
    }

    template <class T>
    T wait(Pending<T>& pending)
    {
        std::unique_lock lock(pending.mutex);
        if (!pending.done.wait_for(lock, m_limit, [&] { return pending.answer.has_value(); })) {
            pending.abandoned = true;
            const auto seconds = std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(m_limit).count());
            return fail(fmt::format("the credential store did not answer within {} s", seconds));
        }
        // A copy: other callers of the same lookup take theirs too.
        return *pending.answer;
    }

    const std::shared_ptr<Shared> m_shared;
    const std::chrono::milliseconds m_limit;
};

}  // namespace

std::shared_ptr<CredentialStore> make_bounded_credential_store(std::shared_ptr<CredentialStore> store,
                                                               std::chrono::milliseconds limit,
                                                               std::function<void()> answered_late)
{
    return std::make_shared<BoundedCredentialStore>(std::move(store), limit, std::move(answered_late));
}

}  // namespace zelmar::platform
