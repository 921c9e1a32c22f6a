#include "platform/lasting_removals.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "fakes/manual_clock.h"
#include "fakes/temp_folder.h"
#include "platform/memory_credential_store.h"

namespace zelmar::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view account = "https://api.zelmar.be notifications";

// A store as the Secret Service is to the program: its removals can be
// refused (a locked keyring) or held until the test lets them through (an
// unlock prompt), and it tells when it may answer now.
class ScriptedStore final : public CredentialStore {
public:
    Result<std::optional<std::string>> get(std::string_view service, std::string_view name) override
    {
        std::lock_guard lock(m_mutex);
        ++m_gets;
        return m_entries.get(service, name);
    }
    Status set(std::string_view service, std::string_view name, std::string_view secret) override
    {
        std::lock_guard lock(m_mutex);
        if (m_set_error)
            return fail(*m_set_error);
        return m_entries.set(service, name, secret);
    }
    Status remove(std::string_view service, std::string_view name) override
    {
        std::unique_lock lock(m_mutex);
        ++m_removes;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return !m_held; });
        if (m_remove_error)
            return fail(*m_remove_error);
        return m_entries.remove(service, name);
    }
    void watch_availability(std::function<void()> answerable) override
    {
        std::lock_guard lock(m_mutex);
        m_answerable = std::move(answerable);
    }
    void user_asked() override
    {
        std::lock_guard lock(m_mutex);
        ++m_user_requests;
    }

    void put(std::string_view secret) { (void)m_entries.set(credential_service, account, secret); }
    std::optional<std::string> secret() { return m_entries.get(credential_service, account).value_or(std::nullopt); }
    void hold(bool on)
    {
        std::lock_guard lock(m_mutex);
        m_held = on;
        m_changed.notify_all();
    }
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
    bool wait_removes(int count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 20s, [&] { return m_removes >= count; });
    }
    int gets()
    {
        std::lock_guard lock(m_mutex);
        return m_gets;
    }
    int user_requests()
    {
        std::lock_guard lock(m_mutex);
        return m_user_requests;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    MemoryCredentialStore m_entries;
    bool m_held = false;
    std::optional<std::string> m_remove_error, m_set_error;
    std::function<void()> m_answerable;
    int m_gets = 0, m_removes = 0, m_user_requests = 0;
};

class LastingRemovals : public ::testing::Test {
protected:
    std::shared_ptr<CredentialStore> open_store() { return make_lasting_removals_store(inner, ledger(), clock); }
    std::filesystem::path ledger() const { return folder.path() / "Zelmar" / credential_removals_file; }

    // Waits until the ledger is gone: every removal made.
    bool until_made()
    {
        for (int i = 0; i < 2000; ++i) {
            if (!std::filesystem::exists(ledger()))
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
    inner->hold(true);
    auto store = open_store();
    // The store keeps the removal waiting: the caller does not wait, and
    // the entry reads as gone without asking the store.
    ASSERT_TRUE(store->remove(credential_service, account));
    EXPECT_EQ(store->get(credential_service, account).value(), std::nullopt);
    EXPECT_EQ(inner->gets(), 0);
    // The note names the entry, and holds no secret.
    auto noted = read_whole_file(ledger());
    ASSERT_TRUE(noted);
    EXPECT_EQ(*noted, R"([["be.zelmar.desktop","https://api.zelmar.be notifications"]])");
    ASSERT_TRUE(inner->wait_removes(1));
    EXPECT_EQ(inner->secret(), "device-7f3a");

    inner->hold(false);
    ASSERT_TRUE(until_made());
    EXPECT_EQ(inner->secret(), std::nullopt);
    // Other entries are read from the store as ever.
    inner->put("other");
    EXPECT_EQ(store->get(credential_service, account).value(), "other");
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
    // The program ended before the store took it: the next start knows.
    auto store = open_store();
    EXPECT_EQ(store->get(credential_service, account).value(), std::nullopt);
    EXPECT_EQ(inner->gets(), 0);
    inner->refuse_removals(std::nullopt);
    // A user's request for a secret reaches the store and tries at once.
    store->user_asked();
    EXPECT_EQ(inner->user_requests(), 1);
    ASSERT_TRUE(until_made());
    EXPECT_EQ(inner->secret(), std::nullopt);
}

TEST_F(LastingRemovals, ASecretSetAfterTheRemovalStaysAndOneSetBeforeItGoes)
{
    // Set after the removal: it waits for the removal under way, then
    // replaces the entry, and the note goes.
    inner->put("old");
    inner->hold(true);
    auto store = open_store();
    store->watch_availability([] {});
    ASSERT_TRUE(store->remove(credential_service, account));
    ASSERT_TRUE(inner->wait_removes(1));
    std::jthread later([&] {
        std::this_thread::sleep_for(20ms);
        inner->hold(false);
    });
    ASSERT_TRUE(store->set(credential_service, account, "new"));
    EXPECT_EQ(inner->secret(), "new");
    EXPECT_EQ(store->get(credential_service, account).value(), "new");
    ASSERT_TRUE(until_made());

    // A set the store refuses leaves the removal to be made.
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

TEST_F(LastingRemovals, ALedgerThatIsNoLedgerIsLeftAndNothingIsTakenForRemoved)
{
    std::filesystem::create_directories(ledger().parent_path());
    for (std::string_view text : {"not json", R"({"service":"x"})", R"([["be.zelmar.desktop"]])"}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(write_whole_file_atomically(ledger(), text));
        inner->put("kept");
        auto store = open_store();
        EXPECT_EQ(store->get(credential_service, account).value(), "kept");
    }
}

}  // namespace
}  // namespace zelmar::platform
