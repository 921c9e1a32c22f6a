#include "platform/lasting_removals.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_record.h"
#include "base/json_writer.h"
#include "base/log.h"

namespace zelmar::platform {

namespace {

constexpr std::string_view log_target = "zelmar_desktop::credentials";

using Entry = std::pair<std::string, std::string>;  // service, account

// The ledger: [["service","account"],...], the entries in their order.
std::optional<std::vector<Entry>> read_ledger(const std::filesystem::path& ledger)
{
    auto text = read_whole_file(ledger);
    if (!text) {
        std::error_code missing;
        if (std::filesystem::exists(ledger, missing))
            log::info(log_target, "credential removals not read: {}", text.error().text);
        return std::nullopt;
    }
    auto rows = json::parse<std::vector<std::vector<std::string>>>(*text);
    if (!rows) {
        log::info(log_target, "credential removals not read: {}", rows.error().text);
        return std::nullopt;
    }
    std::vector<Entry> entries;
    for (auto& row : *rows) {
        if (row.size() == 2)
            entries.emplace_back(std::move(row[0]), std::move(row[1]));
    }
    return entries;
}

Status write_ledger(const std::filesystem::path& ledger, const std::map<Entry, std::uint64_t>& pending)
{
    if (pending.empty()) {
        std::error_code error;
        std::filesystem::remove(ledger, error);
        if (error)
            return fail(error.message());
        return ok();
    }
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& [entry, sequence] : pending)
        rows.push_back({entry.first, entry.second});
    TRY_STATUS(create_private_folders(ledger.parent_path()));
    return write_whole_file_atomically(ledger, json::write(rows), 0600);
}

// What the store and its worker thread share; the thread may outlive the store.
struct Shared {
    std::shared_ptr<CredentialStore> store;
    std::filesystem::path ledger;
    Clock* clock;

    std::mutex mutex;
    std::condition_variable changed;
    // The removals still to make, each with the number of the latest call
    // that asked for it: a set() that began before that call must not take
    // its note away.
    std::map<Entry, std::uint64_t> pending;
    std::uint64_t calls = 0;
    // The entry the worker is removing now, and those a set() is writing:
    // the two never overlap for one entry.
    std::optional<Entry> removing;
    std::multiset<Entry> setting;
    bool working = false;
    // The worker waits on the clock; the store that goes waits for it to
    // stop waiting there (the clock may go with it), never for a removal
    // under way.
    bool sleeping = false;
    bool closing = false;
    std::stop_source wakeup;
    std::vector<std::function<void()>> listeners;

    void save()
    {
        if (auto saved = write_ledger(ledger, pending); !saved)
            log::info(log_target, "credential removals not noted: {}", saved.error().text);
    }

    // Starts the worker when removals wait and none runs; the lock is held.
    void start_worker(const std::shared_ptr<Shared>& self)
    {
        if (working || pending.empty())
            return;
        try {
            std::thread([self] { self->work(); }).detach();
            working = true;
        } catch (const std::system_error&) {
            log::info(log_target, "credential removals wait for a thread: failed to spawn thread");
        }
    }

    void wake()
    {
        std::lock_guard lock(mutex);
        wakeup.request_stop();
    }

    // Makes the removals noted until none is left; between rounds that left
    // some, waits on the back-off or until the store may answer.
    void work()
    {
        Clock::Duration wait = first_removal_wait;
        std::unique_lock lock(mutex);
        for (;;) {
            // A wake-up during the round below cuts the next wait short.
            wakeup = std::stop_source();
            std::vector<std::pair<Entry, std::uint64_t>> round(pending.begin(), pending.end());
            for (const auto& [entry, call] : round) {
                auto noted = pending.find(entry);
                if (closing)
                    break;
                if (noted == pending.end() || setting.contains(entry))
                    continue;
                removing = entry;
                lock.unlock();
                auto removed = store->remove(entry.first, entry.second);
                lock.lock();
                removing.reset();
                changed.notify_all();
                noted = pending.find(entry);
                if (removed && noted != pending.end() && noted->second == call) {
                    pending.erase(noted);
                    save();
                }
            }
            if (pending.empty() || closing) {
                working = false;
                return;
            }
            auto cut = wakeup.get_token();
            sleeping = true;
            lock.unlock();
            const bool slept = clock->sleep_for(wait, cut);
            lock.lock();
            sleeping = false;
            changed.notify_all();
            wait = slept ? std::min<Clock::Duration>(wait * 2, longest_removal_wait) : Clock::Duration(first_removal_wait);
        }
    }
};

class LastingRemovalsStore final : public CredentialStore {
public:
    LastingRemovalsStore(std::shared_ptr<CredentialStore> store, std::filesystem::path ledger, Clock& clock)
        : m_shared(std::make_shared<Shared>())
    {
        m_shared->store = std::move(store);
        m_shared->ledger = std::move(ledger);
        m_shared->clock = &clock;
        std::lock_guard lock(m_shared->mutex);
        for (auto& entry : read_ledger(m_shared->ledger).value_or(std::vector<Entry>{}))
            m_shared->pending.emplace(std::move(entry), ++m_shared->calls);
        m_shared->start_worker(m_shared);
    }

    ~LastingRemovalsStore() override
    {
        std::unique_lock lock(m_shared->mutex);
        m_shared->closing = true;
        m_shared->wakeup.request_stop();
        m_shared->changed.wait(lock, [&] { return !m_shared->sleeping; });
    }

    LastingRemovalsStore(const LastingRemovalsStore&) = delete;
    LastingRemovalsStore& operator=(const LastingRemovalsStore&) = delete;

    Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override
    {
        {
            std::lock_guard lock(m_shared->mutex);
            if (m_shared->pending.contains(Entry(service, account)))
                return std::nullopt;
        }
        return m_shared->store->get(service, account);
    }

    Status set(std::string_view service, std::string_view account, std::string_view secret) override
    {
        const Entry entry(service, account);
        std::optional<std::uint64_t> call;
        {
            std::unique_lock lock(m_shared->mutex);
            // A removal under way ends first: the new secret must outlast it.
            m_shared->changed.wait(lock, [&] { return m_shared->removing != entry; });
            if (auto noted = m_shared->pending.find(entry); noted != m_shared->pending.end())
                call = noted->second;
            m_shared->setting.insert(entry);
        }
        auto stored = m_shared->store->set(service, account, secret);
        std::lock_guard lock(m_shared->mutex);
        m_shared->setting.erase(m_shared->setting.find(entry));
        // The new secret took the old one's place: that removal is made.
        auto noted = m_shared->pending.find(entry);
        if (stored && noted != m_shared->pending.end() && noted->second == call) {
            m_shared->pending.erase(noted);
            m_shared->save();
        }
        return stored;
    }

    Status remove(std::string_view service, std::string_view account) override
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->pending[Entry(service, account)] = ++m_shared->calls;
        m_shared->save();
        m_shared->start_worker(m_shared);
        // A worker waiting out its back-off tries at once.
        m_shared->wakeup.request_stop();
        return ok();
    }

    void watch_availability(std::function<void()> answerable) override
    {
        bool first = false;
        {
            std::lock_guard lock(m_shared->mutex);
            first = m_shared->listeners.empty();
            m_shared->listeners.push_back(std::move(answerable));
        }
        if (first)
            m_shared->store->watch_availability([weak = std::weak_ptr(m_shared)] {
                if (auto shared = weak.lock())
                    answerable_now(*shared);
            });
    }

    void user_asked() override
    {
        m_shared->store->user_asked();
        // What waited for the store may try again: the store may ask the
        // user to unlock it now.
        answerable_now(*m_shared);
    }

private:
    static void answerable_now(Shared& shared)
    {
        shared.wake();
        std::vector<std::function<void()>> listeners;
        {
            std::lock_guard lock(shared.mutex);
            listeners = shared.listeners;
        }
        for (const auto& listener : listeners)
            listener();
    }

    const std::shared_ptr<Shared> m_shared;
};

}  // namespace

std::shared_ptr<CredentialStore> make_lasting_removals_store(std::shared_ptr<CredentialStore> store,
                                                             std::filesystem::path ledger, Clock& clock)
{
    return std::make_shared<LastingRemovalsStore>(std::move(store), std::move(ledger), clock);
}

}  // namespace zelmar::platform
