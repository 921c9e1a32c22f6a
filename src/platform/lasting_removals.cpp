#include "platform/lasting_removals.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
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
#include "base/time_format.h"

namespace zelmar::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "zelmar_desktop::credentials";

using Entry = std::pair<std::string, std::string>;  // service, account

// One row of the ledger: ["service","account",mark]; an earlier version wrote
// ["service","account"].
struct Row {
    std::string service;
    std::string account;
    std::optional<WriteMark> mark;
};

constexpr json::Field<Row> row_fields[] = {
    json::field<&Row::service>("service", json::Presence::Required),
    json::field<&Row::account>("account", json::Presence::Required),
    json::field<&Row::mark>("mark", json::Presence::Defaulted),
};

Status read_value(json::Reader& reader, Row& row)
{
    return json::read_record(reader, row, "a removal", row_fields);
}

struct LedgerRead {
    // The rows that read, in their order.
    std::vector<Row> rows;
    std::size_t skipped = 0;
    // Why the file is to be set aside: it could not be read or parsed, or it
    // is far larger than any the program writes.
    std::optional<std::string> damage;
    // Whether the file holds other than the program would write for the rows
    // (skipped rows, rows without a mark), so that it is to be written again.
    bool outdated = false;
};

// The rows of the text, up to the first fault that leaves the rest unreadable.
LedgerRead read_rows(std::string_view text)
{
    LedgerRead read;
    json::Reader reader(text);
    if (auto begun = reader.begin_array("a list of removals"); !begun) {
        read.damage = begun.error().text;
        return read;
    }
    for (;;) {
        auto more = reader.next_element();
        if (!more) {
            read.damage = more.error().text;
            return read;
        }
        if (!*more)
            break;
        if (read.rows.size() + read.skipped == ledger_most_rows) {
            // Not a ledger of this program's few entries: none of its rows
            // is taken for one.
            read.damage = fmt::format("more than {} removals", ledger_most_rows);
            read.rows.clear();
            return read;
        }
        // Each row is checked whole first, so that one of the wrong form
        // is skipped and the next read as it stands.
        const std::size_t start = reader.offset();
        auto row_kind = reader.peek();
        if (!row_kind) {
            read.damage = row_kind.error().text;
            return read;
        }
        if (auto skipped = reader.skip_value(); !skipped) {
            read.damage = skipped.error().text;
            return read;
        }
        auto row = *row_kind == json::Kind::Array ? json::parse<Row>(text.substr(start, reader.offset() - start))
                                                  : fail("not a row");
        if (!row) {
            ++read.skipped;
            read.outdated = true;
            continue;
        }
        read.outdated = read.outdated || !row->mark;
        read.rows.push_back(std::move(*row));
    }
    if (auto finished = reader.finish(); !finished)
        read.damage = finished.error().text;
    return read;
}

LedgerRead read_ledger(const fs::path& ledger)
{
    std::error_code error;
    if (fs::symlink_status(ledger, error).type() == fs::file_type::not_found)
        return {};
    if (error)
        return {.damage = error.message()};
    auto text = read_file_up_to(ledger, ledger_most_bytes);
    if (!text)
        return {.damage = std::move(text).error().text};
    return read_rows(*text);
}

// Renames the damaged ledger beside itself, under the time it was found at:
// "credential-removals.json.damaged-20261201T080910Z", a number after it when
// that name is taken. The name it was given.
Result<fs::path> set_aside(const fs::path& ledger, std::chrono::system_clock::time_point now)
{
    std::string stamp = format_utc_rfc3339(now);
    std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
    const std::string base = fmt::format("{}.damaged-{}", ledger.filename().string(), stamp);
    for (int n = 0;; ++n) {
        auto aside = ledger.parent_path() / (n == 0 ? base : fmt::format("{}-{}", base, n));
        auto renamed = rename_durably(ledger, aside);
        if (renamed)
            return aside;
        if (renamed.error().text != errno_text(EEXIST) || n == 99)
            return std::unexpected(std::move(renamed).error());
    }
}

Status write_ledger(const fs::path& ledger, const std::map<Entry, WriteMark>& pending)
{
    if (pending.empty())
        return remove_file_durably(ledger);
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& [entry, mark] : pending)
        rows.push_back(nlohmann::json::array({entry.first, entry.second, mark}));
    TRY_STATUS(create_private_folders(ledger.parent_path()));
    return write_whole_file_atomically(ledger, json::write(rows), 0600);
}

WriteMark wall_clock_mark(const Clock& clock)
{
    const auto since_epoch = clock.wall_now().time_since_epoch();
    return static_cast<WriteMark>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count()));
}

// What the store and its worker thread share; the thread may outlive the store.
struct Shared {
    std::shared_ptr<CredentialStore> store;
    fs::path ledger;
    Clock* clock;

    std::mutex mutex;
    std::condition_variable changed;
    // The removals still to make, each with its mark.
    std::map<Entry, WriteMark> pending;
    WriteMark last_mark = unmarked_write;
    // The greatest mark of what an earlier run left: a note above it is this
    // run's own.
    WriteMark carried = unmarked_write;
    // The writes under way, each with its mark. One that was asked for
    // before a removal holds that removal back until it has landed: made
    // first, the removal would leave the write's secret behind it.
    std::multimap<Entry, WriteMark> setting;
    // False when a damaged ledger could not be set aside: it is then never
    // written over, and the notes of this run are kept in memory only.
    bool ledger_writable = true;
    bool working = false;
    // The worker waits on the clock; the store that goes waits for it to
    // stop waiting there (the clock may go with it), never for a removal
    // under way.
    bool sleeping = false;
    bool closing = false;
    std::stop_source wakeup;
    std::vector<std::function<void()>> listeners;

    // A mark above every one given before, in this run or noted in the
    // ledger, however the wall clock is set; the lock is held.
    WriteMark next_mark()
    {
        last_mark = std::max(last_mark + 1, wall_clock_mark(*clock));
        return last_mark;
    }

    void save()
    {
        if (!ledger_writable)
            return;
        if (auto saved = write_ledger(ledger, pending); !saved)
            log::info(log_target, "credential removals not noted: {}", saved.error().text);
    }

    // Whether a write of the entry asked for before (or after) `mark` is
    // under way.
    bool writing_before(const Entry& entry, WriteMark mark) const
    {
        auto [first, last] = setting.equal_range(entry);
        return std::any_of(first, last, [&](const auto& write) { return write.second < mark; });
    }
    bool writing_after(const Entry& entry, WriteMark mark) const
    {
        auto [first, last] = setting.equal_range(entry);
        return std::any_of(first, last, [&](const auto& write) { return write.second > mark; });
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
            std::vector<Entry> round;
            for (const auto& noted : pending)
                round.push_back(noted.first);
            for (const auto& entry : round) {
                if (closing)
                    break;
                auto noted = pending.find(entry);
                if (noted == pending.end() || writing_before(entry, noted->second))
                    continue;
                const WriteMark mark = noted->second;
                lock.unlock();
                auto removed = store->remove_older(entry.first, entry.second, mark);
                lock.lock();
                // A later removal of the entry, noted meanwhile, is still to
                // be made; a write that took the note away has made it.
                noted = pending.find(entry);
                if (removed && noted != pending.end() && noted->second == mark) {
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

    // Takes over what an earlier run left in the ledger; the lock is held.
    void start()
    {
        auto read = read_ledger(ledger);
        for (const auto& row : read.rows)
            last_mark = std::max(last_mark, row.mark.value_or(unmarked_write));
        // The rows without a mark stand for one removal noted now.
        std::optional<WriteMark> now;
        for (auto& row : read.rows) {
            const WriteMark mark = row.mark ? *row.mark : now ? *now : *(now = next_mark());
            auto& noted = pending[Entry(std::move(row.service), std::move(row.account))];
            noted = std::max(noted, mark);
        }
        if (read.skipped > 0)
            log::info(log_target, "credential removals: {} rows that do not read skipped", read.skipped);
        if (read.damage) {
            if (auto aside = set_aside(ledger, clock->wall_now())) {
                log::warn(log_target, "credential removals set aside as {}: {}", aside->filename().string(),
                          *read.damage);
            } else {
                log::warn(log_target, "credential removals kept in memory only: {} is damaged ({}) and was not set "
                          "aside: {}", ledger.string(), *read.damage, aside.error().text);
                ledger_writable = false;
            }
        }
        carried = last_mark;
        // What is left is written as this version writes it, so that a row
        // without a mark is not taken for a removal of the next start too.
        if (read.damage || read.outdated)
            save();
    }
};

class LastingRemovalsStore final : public CredentialStore {
public:
    LastingRemovalsStore(std::shared_ptr<CredentialStore> store, fs::path ledger, Clock& clock)
        : m_shared(std::make_shared<Shared>())
    {
        m_shared->store = std::move(store);
        m_shared->ledger = std::move(ledger);
        m_shared->clock = &clock;
        std::lock_guard lock(m_shared->mutex);
        m_shared->start();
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

    // A noted entry reads as what was written after its removal was asked
    // for: none until a later write. A write of this run that the store took
    // has taken the note away, so while a removal of this run is noted and
    // no later write is under way there is nothing later to read, and the
    // store is not asked (it may be locked); a note of an earlier run may have
    // outlived a write that followed it, which the store's marks tell.
    Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override
    {
        std::optional<WriteMark> removed;
        {
            std::lock_guard lock(m_shared->mutex);
            const Entry entry(service, account);
            if (auto noted = m_shared->pending.find(entry); noted != m_shared->pending.end()) {
                if (noted->second > m_shared->carried && !m_shared->writing_after(entry, noted->second))
                    return std::nullopt;
                removed = noted->second;
            }
        }
        if (removed)
            return m_shared->store->get_newer(service, account, *removed);
        return m_shared->store->get(service, account);
    }

    Status set(std::string_view service, std::string_view account, std::string_view secret) override
    {
        const Entry entry(service, account);
        WriteMark mark;
        std::multimap<Entry, WriteMark>::iterator under_way;
        {
            std::lock_guard lock(m_shared->mutex);
            mark = m_shared->next_mark();
            under_way = m_shared->setting.emplace(entry, mark);
        }
        auto stored = m_shared->store->set_marked(service, account, secret, mark);
        std::lock_guard lock(m_shared->mutex);
        m_shared->setting.erase(under_way);
        auto noted = m_shared->pending.find(entry);
        if (noted == m_shared->pending.end())
            return stored;
        if (stored && noted->second < mark) {
            // The new secret took the old one's place: that removal is made.
            m_shared->pending.erase(noted);
            m_shared->save();
        } else {
            // A removal asked for after this write may go now.
            m_shared->wakeup.request_stop();
        }
        return stored;
    }

    Status remove(std::string_view service, std::string_view account) override
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->pending[Entry(service, account)] = m_shared->next_mark();
        m_shared->save();
        m_shared->start_worker(m_shared);
        // A worker waiting out its back-off tries at once.
        m_shared->wakeup.request_stop();
        return ok();
    }

    Status prepare_write() override { return m_shared->store->prepare_write(); }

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
                                                             fs::path ledger, Clock& clock)
{
    return std::make_shared<LastingRemovalsStore>(std::move(store), std::move(ledger), clock);
}

}  // namespace zelmar::platform
