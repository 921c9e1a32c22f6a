#include "platform/lasting_removals.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "fakes/manual_clock.h"
#include "fakes/recording_logger.h"
#include "fakes/temp_folder.h"
#include "platform/memory_credential_store.h"

namespace zelmar::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view account = "https://api.zelmar.be notifications";
constexpr std::string_view log_target = "zelmar_desktop::credentials";

// A store as the Secret Service is to the program: it keeps the marks of the
// writes, its removals and writes can be refused (a locked keyring) or held
// until the test lets them through (an unlock prompt), and it tells when it
// may answer now.
class ScriptedStore final : public CredentialStore {
public:
    Result<std::optional<std::string>> get(std::string_view service, std::string_view name) override
    {
        count(m_gets);
        return m_entries.get(service, name);
    }
    Result<std::optional<std::string>> get_newer(std::string_view service, std::string_view name,
                                                 WriteMark after) override
    {
        count(m_gets);
        return m_entries.get_newer(service, name, after);
    }
    Status set(std::string_view service, std::string_view name, std::string_view secret) override
    {
        TRY_STATUS(pass(m_sets, m_sets_held, m_set_error));
        return m_entries.set(service, name, secret);
    }
    Status set_marked(std::string_view service, std::string_view name, std::string_view secret,
                      WriteMark mark) override
    {
        TRY_STATUS(pass(m_sets, m_sets_held, m_set_error));
        return m_entries.set_marked(service, name, secret, mark);
    }
    Status remove(std::string_view service, std::string_view name) override
    {
        TRY_STATUS(pass(m_removes, m_removes_held, m_remove_error));
        (void)m_entries.remove(service, name);
        count(m_removes_made);
        return ok();
    }
    Status remove_older(std::string_view service, std::string_view name, WriteMark before) override
    {
        TRY_STATUS(pass(m_removes, m_removes_held, m_remove_error));
        (void)m_entries.remove_older(service, name, before);
        count(m_removes_made);
        return ok();
    }
    Status prepare_write() override
    {
        count(m_prepares);
        return ok();
    }
    void watch_availability(std::function<void()> answerable) override
    {
        std::lock_guard lock(m_mutex);
        m_answerable = std::move(answerable);
    }
    void user_asked() override { count(m_user_requests); }

    // A secret kept before in place of any other, with the mark it was
    // written with (none: by a version that kept no marks).
    void put(std::string_view secret, WriteMark mark = unmarked_write)
    {
        (void)m_entries.remove(credential_service, account);
        (void)m_entries.set_marked(credential_service, account, secret, mark);
    }
    std::optional<std::string> secret() { return m_entries.get(credential_service, account).value_or(std::nullopt); }
    std::optional<WriteMark> mark() { return m_entries.mark(credential_service, account); }
    void hold_removals(bool on) { hold(m_removes_held, on); }
    void hold_sets(bool on) { hold(m_sets_held, on); }
    void refuse_removals(std::optional<std::string> error)
    {
        std::lock_guard lock(m_mutex);
        m_remove_error = std::move(error);
    }
    void refuse_sets(std::optional<std::string> error)
    {
        std::lock_guard lock(m_mutex);
        m_set_error = std::move(error);
    }
    // The store says it may answer now, as the Secret Service does when its
    // collection is unlocked.
    void answerable()
    {
        std::function<void()> told;
        {
            std::lock_guard lock(m_mutex);
            told = m_answerable;
        }
        told();
    }
    bool wait_removes(int count) { return wait_for(m_removes, count); }
    // Removals that the store has made (not refused).
    bool wait_removes_made(int count) { return wait_for(m_removes_made, count); }
    bool wait_sets(int count) { return wait_for(m_sets, count); }
    int removes() { return read(m_removes); }
    int gets() { return read(m_gets); }
    int prepares() { return read(m_prepares); }
    int user_requests() { return read(m_user_requests); }

private:
    void count(int& counter)
    {
        std::lock_guard lock(m_mutex);
        ++counter;
        m_changed.notify_all();
    }
    int read(const int& counter)
    {
        std::lock_guard lock(m_mutex);
        return counter;
    }
    void hold(bool& held, bool on)
    {
        std::lock_guard lock(m_mutex);
        held = on;
        m_changed.notify_all();
    }
    bool wait_for(const int& counter, int count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 20s, [&] { return counter >= count; });
    }
    // Counts the call, waits while calls of its kind are held, then answers
    // the error they are refused with, if any.
    Status pass(int& counter, const bool& held, const std::optional<std::string>& error)
    {
        std::unique_lock lock(m_mutex);
        ++counter;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return !held; });
        if (error)
            return fail(*error);
        return ok();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    MemoryCredentialStore m_entries;
    bool m_removes_held = false, m_sets_held = false;
    std::optional<std::string> m_remove_error, m_set_error;
    std::function<void()> m_answerable;
    int m_gets = 0, m_sets = 0, m_removes = 0, m_removes_made = 0, m_prepares = 0, m_user_requests = 0;
};

class LastingRemovals : public ::testing::Test {
protected:
    LastingRemovals() { testing::recording_logger().take(); }

    std::shared_ptr<CredentialStore> open_store() { return make_lasting_removals_store(inner, ledger(), clock); }
    fs::path product() const { return folder.path() / "Zelmar"; }
    fs::path ledger() const { return product() / credential_removals_file; }

    // The mark of a write made at the test clock's present, as the program
    // makes them.
    WriteMark now_mark() const
    {
        return static_cast<WriteMark>(
            std::chrono::duration_cast<std::chrono::microseconds>(clock.wall_now().time_since_epoch()).count());
    }

    // The marks noted in the ledger by account.
    std::map<std::string, WriteMark> noted_marks() const
    {
        std::map<std::string, WriteMark> marks;
        for (const auto& row : nlohmann::json::parse(testing::read_file(ledger())))
            marks.emplace(row.at(1).get<std::string>(), row.at(2).get<WriteMark>());
        return marks;
    }

    // The files set aside beside the ledger.
    std::vector<fs::path> set_aside() const
    {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(product()))
            if (entry.path().filename().string().starts_with("credential-removals.json.damaged-"))
                found.push_back(entry.path());
        return found;
    }

    // Waits until the ledger is gone: every removal made.
    bool until_made()
    {
        for (int i = 0; i < 2000; ++i) {
            if (!fs::exists(ledger()))
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    testing::TempFolder folder;
    testing::ManualClock clock;
    std::shared_ptr<ScriptedStore> inner = std::make_shared<ScriptedStore>();
};

TEST_F(LastingRemovals, ARemovalIsNotedAtOnceAndMadeOnceTheStoreAnswers)
{
    inner->put("device-7f3a");
    inner->hold_removals(true);
    auto store = open_store();
    // The store keeps the removal waiting: the caller does not wait, and
    // the entry reads as gone without asking the store.
    ASSERT_TRUE(store->remove(credential_service, account));
    EXPECT_EQ(store->get(credential_service, account).value(), std::nullopt);
    EXPECT_EQ(inner->gets(), 0);
    // The note names the entry and the removal's mark, and holds no secret.
    auto noted = read_whole_file(ledger());
    ASSERT_TRUE(noted);
    EXPECT_EQ(*noted, fmt::format(R"([["be.zelmar.desktop","https://api.zelmar.be notifications",{}]])", now_mark()));
    ASSERT_TRUE(inner->wait_removes(1));
    EXPECT_EQ(inner->secret(), "device-7f3a");

    inner->hold_removals(false);
    ASSERT_TRUE(until_made());
    EXPECT_EQ(inner->secret(), std::nullopt);
    // Other calls reach the store as ever.
    inner->put("other");
    EXPECT_EQ(store->get(credential_service, account).value(), "other");
    EXPECT_TRUE(store->prepare_write());
    EXPECT_EQ(inner->prepares(), 1);
}

TEST_F(LastingRemovals, ARemovalTheStoreRefusesIsMadeWhenItMayAnswerAndAtTheNextStart)
{
    inner->put("device-7f3a");
    inner->refuse_removals("the keyring is locked");
    {
        auto store = open_store();
        store->watch_availability([] {});
        ASSERT_TRUE(store->remove(credential_service, account));
        ASSERT_TRUE(inner->wait_removes(1));
        // Tried again after the back-off.
        ASSERT_TRUE(clock.wait_for_sleeps(1));
        EXPECT_EQ(clock.sleeps().front(), first_removal_wait);
        clock.advance(first_removal_wait);
        ASSERT_TRUE(inner->wait_removes(2));
        ASSERT_TRUE(clock.wait_for_sleeps(2));
        EXPECT_EQ(clock.sleeps().back(), 2 * first_removal_wait);
        // The store says it may answer now: tried at once.
        inner->answerable();
        ASSERT_TRUE(inner->wait_removes(3));
        EXPECT_EQ(inner->secret(), "device-7f3a");
    }
    // The program ended before the store took it: the next start knows, and
    // the old secret reads as gone.
    auto store = open_store();
    EXPECT_EQ(store->get(credential_service, account).value(), std::nullopt);
    inner->refuse_removals(std::nullopt);
    // A user's request for a secret reaches the store and tries at once.
    store->user_asked();
    EXPECT_EQ(inner->user_requests(), 1);
    ASSERT_TRUE(until_made());
    EXPECT_EQ(inner->secret(), std::nullopt);
}

TEST_F(LastingRemovals, AWriteAfterTheRemovalNeitherWaitsForItNorGoesWithIt)
{
    inner->put("old");
    inner->hold_removals(true);
    auto store = open_store();
    store->watch_availability([] {});
    ASSERT_TRUE(store->remove(credential_service, account));
    ASSERT_TRUE(inner->wait_removes(1));
    // The removal waits for the store (an unlock prompt); the write does not
    // wait behind it, reads at once, and the note goes.
    ASSERT_TRUE(store->set(credential_service, account, "new"));
    EXPECT_EQ(store->get(credential_service, account).value(), "new");
    EXPECT_FALSE(fs::exists(ledger()));
    // The removal under way lands after the write: it takes nothing newer.
    inner->hold_removals(false);
    ASSERT_TRUE(inner->wait_removes_made(1));
    store.reset();
    EXPECT_EQ(inner->secret(), "new");
    auto next = open_store();
    EXPECT_EQ(next->get(credential_service, account).value(), "new");
}

TEST_F(LastingRemovals, AWriteUnderWayWhenTheRemovalIsAskedForGoesWithIt)
{
    auto store = open_store();
    store->watch_availability([] {});
    // A pairing's write waits for the store; a sign-out meanwhile wins.
    inner->hold_sets(true);
    std::jthread pairing([&] { EXPECT_TRUE(store->set(credential_service, account, "overtaken")); });
    // (No ASSERT until the write is let through: the test would wait for it.)
    EXPECT_TRUE(inner->wait_sets(1));
    EXPECT_TRUE(store->remove(credential_service, account));
    // The removal waits for the write to land, and is made after it.
    EXPECT_TRUE(clock.wait_for_sleeps(1));
    EXPECT_EQ(inner->removes(), 0);
    inner->hold_sets(false);
    pairing.join();
    ASSERT_TRUE(until_made());
    EXPECT_EQ(inner->secret(), std::nullopt);
    EXPECT_EQ(store->get(credential_service, account).value(), std::nullopt);

    // A write the store refuses leaves the removal to be made.
    inner->put("old");
    inner->refuse_removals("the keyring is locked");
    ASSERT_TRUE(store->remove(credential_service, account));
    inner->refuse_sets("the keyring is locked");
    EXPECT_FALSE(store->set(credential_service, account, "newer"));
    EXPECT_EQ(store->get(credential_service, account).value(), std::nullopt);
    inner->refuse_removals(std::nullopt);
    inner->answerable();
    ASSERT_TRUE(until_made());
    EXPECT_EQ(inner->secret(), std::nullopt);
}

// The ledger outlives the write that followed its note: the folder could not
// be written then (an immutable or read-only folder, a full disk), or the
// program was killed between the two. The next start takes only what was
// written before the note.
TEST_F(LastingRemovals, ANoteThatOutlivedALaterWriteNeverTakesIt)
{
    inner->refuse_removals("the keyring is locked");
    inner->put("old", 7);
    {
        auto store = open_store();
        store->watch_availability([] {});
        ASSERT_TRUE(store->remove(credential_service, account));
        const auto noted = testing::read_file(ledger());
        // The folder cannot be written now, whoever the user is: a file
        // stands in its place.
        fs::rename(product(), folder.path() / "kept");
        testing::write_file(product(), "not a folder");
        // A removal noted now is still made in this run.
        constexpr std::string_view other = "https://api.zelmar.be workstation";
        ASSERT_TRUE(inner->set_marked(credential_service, other, "station", 7));
        ASSERT_TRUE(store->remove(credential_service, other));
        ASSERT_TRUE(store->set(credential_service, account, "paired again"));
        inner->refuse_removals(std::nullopt);
        inner->answerable();
        for (int i = 0; i < 2000 && inner->get(credential_service, other).value(); ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(inner->get(credential_service, other).value(), std::nullopt);
        EXPECT_EQ(store->get(credential_service, account).value(), "paired again");
        const auto lines = testing::take_messages(log_target);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "credential removals not noted: Not a directory"), lines.end());
        // The folder comes back as it was before the write.
        fs::remove(product());
        fs::rename(folder.path() / "kept", product());
        ASSERT_EQ(testing::read_file(ledger()), noted);
    }
    auto store = open_store();
    EXPECT_EQ(store->get(credential_service, account).value(), "paired again");
    ASSERT_TRUE(until_made());
    EXPECT_EQ(inner->secret(), "paired again");

    // A ledger as a killed run leaves it: a note, and secrets written before
    // and after its mark; one without a mark is an earlier version's, noted
    // before this start.
    struct Case {
        std::string_view row;
        std::optional<WriteMark> written;  // none: at the test clock's present
        bool kept;
    };
    const Case cases[] = {
        {R"(["be.zelmar.desktop","https://api.zelmar.be notifications",5000])", 5001, true},
        {R"(["be.zelmar.desktop","https://api.zelmar.be notifications",5000])", 4999, false},
        {R"(["be.zelmar.desktop","https://api.zelmar.be notifications"])", unmarked_write, false},
        {R"(["be.zelmar.desktop","https://api.zelmar.be notifications"])", std::nullopt, false},
    };
    for (const auto& [row, written, kept] : cases) {
        SCOPED_TRACE(row);
        store.reset();
        inner->put("secret", written.value_or(now_mark() - 1));
        testing::write_file(ledger(), fmt::format("[{}]", row));
        store = open_store();
        EXPECT_EQ(store->get(credential_service, account).value(),
                  kept ? std::optional<std::string>("secret") : std::nullopt);
        ASSERT_TRUE(until_made());
        EXPECT_EQ(inner->secret().has_value(), kept);
        clock.advance(1s);
    }
}

TEST_F(LastingRemovals, MarksRiseWhateverTheWallClockSays)
{
    inner->refuse_removals("the keyring is locked");
    // An earlier run noted a removal at a time the clock is now behind, and
    // the clock is put back further.
    const WriteMark ahead = now_mark() + 3'600'000'000;
    testing::write_file(ledger(), fmt::format(R"([["be.zelmar.desktop","other",{}]])", ahead));
    auto store = open_store();
    clock.set_wall(clock.wall_now() - 24h);
    ASSERT_TRUE(store->remove(credential_service, account));
    const WriteMark removal = noted_marks().at(std::string(account));
    EXPECT_GT(removal, ahead);
    // A write that follows comes after the removal.
    ASSERT_TRUE(store->set(credential_service, account, "new"));
    EXPECT_GT(inner->mark().value(), removal);
    EXPECT_FALSE(noted_marks().contains(std::string(account)));
}

TEST_F(LastingRemovals, RowsThatDoNotReadAreSkippedAndTheOthersMade)
{
    inner->refuse_removals("the keyring is locked");
    for (auto name : {"a", "b", "c"})
        ASSERT_TRUE(inner->set_marked(credential_service, name, "secret", 1));
    testing::write_file(ledger(), R"([["be.zelmar.desktop","a",10], [1,2], ["be.zelmar.desktop"],
        "be.zelmar.desktop", ["be.zelmar.desktop","b",-1], ["be.zelmar.desktop","c",10,11], {"service":"c"},
        ["be.zelmar.desktop","b"]])");
    auto store = open_store();
    store->watch_availability([] {});
    EXPECT_EQ(testing::take_messages(log_target),
              std::vector<std::string>{"credential removals: 6 rows that do not read skipped"});
    // Written again without them, the row of the earlier form with a mark.
    EXPECT_EQ(testing::read_file(ledger()),
              fmt::format(R"([["be.zelmar.desktop","a",10],["be.zelmar.desktop","b",{}]])", now_mark()));
    EXPECT_TRUE(set_aside().empty());
    inner->refuse_removals(std::nullopt);
    inner->answerable();
    ASSERT_TRUE(until_made());
    EXPECT_EQ(inner->get(credential_service, "a").value(), std::nullopt);
    EXPECT_EQ(inner->get(credential_service, "b").value(), std::nullopt);
    EXPECT_EQ(inner->get(credential_service, "c").value(), "secret");
}

TEST_F(LastingRemovals, ALedgerThatCannotBeReadIsSetAsideNotWrittenOver)
{
    // Rows enough to fill 20 MB: far beyond any ledger of the program's.
    std::string huge = "[";
    while (huge.size() < 20'000'000)
        huge += R"(["be.zelmar.desktop","https://api.zelmar.be account 0123456789",1],)";
    huge.back() = ']';
    std::string many = "[";
    for (std::size_t i = 0; i <= ledger_most_rows; ++i)
        many += fmt::format(R"({}["be.zelmar.desktop","{}",1])", i == 0 ? "" : ",", i);
    many += "]";

    struct Case {
        std::string_view name;
        std::string text;
        std::string reason;
        bool first_row_kept;
    };
    const Case cases[] = {
        {"not JSON", "not json", "expected ident at line 1 column 1", false},
        {"no list", R"({"service":"x"})", "invalid type: map, expected a list of removals", false},
        {"cut short", R"([["be.zelmar.desktop","https://api.zelmar.be notifications",10],["be.zel)",
         "EOF while parsing a string at line 1 column 73", true},
        {"huge", huge, "larger than 65536 bytes", false},
        {"too many rows", many, "more than 1000 removals", false},
    };
    inner->refuse_removals("the keyring is locked");
    for (const auto& [name, text, reason, first_row_kept] : cases) {
        SCOPED_TRACE(name);
        fs::remove_all(product());
        inner->put("kept", 1);
        testing::write_file(ledger(), text);
        auto store = open_store();
        // Set aside with its bytes, and why, in the log.
        const auto aside = set_aside();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(aside[0].filename(), "credential-removals.json.damaged-20261201T000000Z");
        EXPECT_TRUE(read_whole_file(aside[0]).value_or("") == text);
        EXPECT_EQ(testing::take_messages(log_target),
                  std::vector<std::string>{fmt::format("credential removals set aside as {}: {}",
                                                       aside[0].filename().string(), reason)});
        // The rows read before the fault are kept, and nothing else is
        // taken for removed.
        EXPECT_EQ(store->get(credential_service, account).value(),
                  first_row_kept ? std::nullopt : std::optional<std::string>("kept"));
        EXPECT_EQ(fs::exists(ledger()), first_row_kept);
        // The next removal's ledger holds what this run noted.
        ASSERT_TRUE(store->remove(credential_service, "signed out"));
        EXPECT_EQ(noted_marks().size(), first_row_kept ? 2u : 1u);
        EXPECT_LT(fs::file_size(ledger()), 200u);
    }
    // One damaged at the same second again gets a name of its own.
    testing::write_file(ledger(), "not json");
    auto store = open_store();
    EXPECT_EQ(set_aside().size(), 2u);
    EXPECT_EQ(testing::read_file(product() / "credential-removals.json.damaged-20261201T000000Z-1"), "not json");
}

}  // namespace
}  // namespace zelmar::platform
