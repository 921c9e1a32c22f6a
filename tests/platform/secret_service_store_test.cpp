// The Secret Service store where the keyring is locked, or not on the bus
// yet: against a real gnome-keyring and a fake locked keyring, each on a bus
// of the test's own, which the store takes for the session bus. Each test
// runs in a process of its own (as CTest runs them): the process's session
// bus connection is made once, for the bus of its test.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "fakes/scoped_env.h"
#include "fakes/temp_folder.h"
#include "platform/credential_store.h"
#include "support/keyring_daemon.h"
#include "support/private_bus.h"
#include "support/secret_service_fake.h"

namespace zelmar::testing {
namespace {

using namespace std::chrono_literals;

const std::string service(platform::credential_service);
constexpr std::string_view locked = "error: the keyring is locked";

// The test's bus as the process's session bus. The connection is held with
// exit-on-close off: the test's bus ends before the process does.
class SessionBus {
public:
    explicit SessionBus(const PrivateBus& bus)
    {
        m_env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
        m_connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (m_connection)
            g_dbus_connection_set_exit_on_close(m_connection, FALSE);
    }

    // The process kept the connection of an earlier test's bus, which has
    // ended (libsecret holds on to a prompt's step that the service left
    // unfinished): this test needs a process of its own.
    bool stale() const { return !m_connection || g_dbus_connection_is_closed(m_connection); }
    ~SessionBus()
    {
        if (m_connection)
            g_object_unref(m_connection);
    }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

private:
    ScopedEnv m_env;
    GDBusConnection* m_connection = nullptr;
};

// What the store answers, as one text: the secret, "(none)" or "error: …".
std::string lookup(platform::CredentialStore& store, std::string_view account)
{
    auto secret = store.get(service, account);
    if (!secret)
        return "error: " + secret.error().text;
    return secret->value_or("(none)");
}

std::string outcome(const Status& status)
{
    return status ? "ok" : "error: " + status.error().text;
}

// Lookups of "entry 0", "entry 1"... made at once, each on a thread of its own.
class LookupsAtOnce {
public:
    LookupsAtOnce(platform::CredentialStore& store, int count) : m_answers(count)
    {
        for (int i = 0; i < count; ++i)
            m_threads.emplace_back([this, &store, i] {
                m_answers[i] = lookup(store, entry(i));
                ++m_returned;
            });
    }
    ~LookupsAtOnce() { join(); }

    static std::string entry(int i) { return fmt::format("entry {}", i); }
    int returned() const { return m_returned; }
    // Once they have all returned.
    const std::vector<std::string>& answers()
    {
        join();
        return m_answers;
    }

private:
    void join()
    {
        for (auto& thread : m_threads) {
            if (thread.joinable())
                thread.join();
        }
    }

    std::vector<std::string> m_answers;
    std::atomic<int> m_returned = 0;
    std::vector<std::thread> m_threads;
};

// Runs the main context, where the store tells that it may answer now,
// until `done` holds; false on time-out.
bool run_main_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(SecretServiceLockedKeyring, EntriesAreNotKnownUntilAnotherClientUnlocksTheKeyring)
{
    PrivateBus bus(Activation::None);
    SessionBus session(bus);
    if (session.stale())
        GTEST_SKIP() << "run in a process of its own, as CTest does";
    TempFolder keyrings;
    {
        KeyringDaemon keyring(bus.address(), keyrings.path());
        auto store = platform::make_credential_store();
        ASSERT_TRUE(store->set(service, "kept", "secret-1"));
        ASSERT_TRUE(store->set(service, "removed", "secret-2"));
    }

    // The next login's daemon, with the keyring locked. Its unlock prompt
    // cannot be shown on this bus (no prompter), which it answers as
    // dismissed.
    KeyringDaemon keyring(bus.address(), keyrings.path(), KeyringStart::Locked);
    auto store = platform::make_credential_store();
    std::atomic<int> answerable = 0;
    store->watch_availability([&] { ++answerable; });
    // Neither an entry that is there nor one that is not reads as absent,
    // and a removal or a write does not pass for done.
    EXPECT_EQ(lookup(*store, "kept"), locked);
    EXPECT_EQ(lookup(*store, "never stored"), locked);
    EXPECT_EQ(outcome(store->remove(service, "removed")), locked);
    EXPECT_EQ(outcome(store->set(service, "written", "secret-3")), locked);
    EXPECT_FALSE(run_main_until([&] { return answerable > 0; }, 0ms));

    // The user's login unlocks it: the store tells, and answers.
    keyring.unlock_login();
    ASSERT_TRUE(run_main_until([&] { return answerable > 0; })) << "the unlock was not told within 10 s";
    EXPECT_EQ(lookup(*store, "kept"), "secret-1");
    EXPECT_EQ(outcome(store->remove(service, "removed")), "ok");
    EXPECT_EQ(lookup(*store, "removed"), "(none)");
    EXPECT_EQ(lookup(*store, "never stored"), "(none)");
    EXPECT_EQ(outcome(store->set(service, "written", "secret-3")), "ok");
    EXPECT_EQ(lookup(*store, "written"), "secret-3");
}

// A store of the fake locked keyring's, whose prompt stays open until the
// test answers it.
class SecretServiceUnlock : public ::testing::Test {
protected:
    void SetUp() override
    {
        session = std::make_unique<SessionBus>(bus);
        if (session->stale())
            GTEST_SKIP() << "run in a process of its own, as CTest does";
        keyring = std::make_unique<LockedSecretService>(bus.address(), PromptAnswer::Never);
        store = platform::make_credential_store();
    }

    PrivateBus bus{Activation::None};
    std::unique_ptr<SessionBus> session;
    std::unique_ptr<LockedSecretService> keyring;
    std::unique_ptr<platform::CredentialStore> store;
};

TEST_F(SecretServiceUnlock, OnePromptServesTheCallsThatMeetItAndADeclinedOneIsNotShownAgain)
{
    std::atomic<int> answerable = 0;
    store->watch_availability([&] { ++answerable; });

    // The store's warm-up lookup never prompts. (The point is that nothing
    // happens: two seconds, where a prompt would follow the search at once.)
    ASSERT_TRUE(keyring->wait_searched(""));
    EXPECT_FALSE(keyring->wait_prompted(1, 2s));

    // Three lookups at once: one prompt, which the others wait for.
    {
        LookupsAtOnce lookups(*store, 3);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(keyring->wait_searched(LookupsAtOnce::entry(i)));
        ASSERT_TRUE(keyring->wait_prompted(1));
        EXPECT_EQ(lookups.returned(), 0);
        // The user declines it.
        keyring->answer_prompts(PromptAnswer::Dismissed);
        for (const auto& answer : lookups.answers())
            EXPECT_EQ(answer, locked);
        EXPECT_EQ(keyring->prompts(), 1u);
    }

    // Declined, it stays so: lookups, writes and removals do not ask again.
    EXPECT_EQ(lookup(*store, "entry 0"), locked);
    EXPECT_EQ(outcome(store->set(service, "entry 0", "secret")), locked);
    EXPECT_EQ(outcome(store->remove(service, "entry 0")), locked);
    EXPECT_EQ(keyring->prompts(), 1u);

    // Until something changes; then once more.
    struct Change {
        std::string what;
        std::function<void()> make;
    };
    const Change changes[] = {
        {"the user asked for something that needs a secret", [&] { store->user_asked(); }},
        {"another program unlocked the collection",
         [&] {
             keyring->unlock_collection();
             ASSERT_TRUE(run_main_until([&] { return answerable == 1; })) << "the unlock was not told";
         }},
        {"the service left the bus and came back",
         [&] {
             keyring.reset();
             keyring = std::make_unique<LockedSecretService>(bus.address(), PromptAnswer::Dismissed);
             ASSERT_TRUE(run_main_until([&] { return answerable == 2; })) << "the return was not told";
         }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        change.make();
        if (HasFatalFailure())
            return;
        const std::size_t before = keyring->prompts();
        EXPECT_EQ(lookup(*store, "entry 1"), locked);
        EXPECT_EQ(lookup(*store, "entry 2"), locked);
        EXPECT_EQ(keyring->prompts(), before + 1);
    }
}

TEST_F(SecretServiceUnlock, CallsWaitingForAnOpenPromptEndWhenTheServiceLeavesTheBus)
{
    LookupsAtOnce lookups(*store, 2);
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(keyring->wait_searched(LookupsAtOnce::entry(i)));
    ASSERT_TRUE(keyring->wait_prompted(1));
    // The one that asked and the one that waits both end, at once rather
    // than at their limit.
    const auto leaving = std::chrono::steady_clock::now();
    keyring.reset();
    for (const auto& answer : lookups.answers())
        EXPECT_EQ(answer, "error: the Secret Service left the bus");
    EXPECT_LT(std::chrono::steady_clock::now() - leaving, 20s);
}

TEST(SecretServiceWatch, AServiceStartedOnDemandAnswersTheCallsThatStartedIt)
{
    // gnome-keyring as the session starts it: by D-Bus activation, at the
    // first call to its name.
    TempFolder folder;
    const auto home = folder.path() / "home";
    const auto runtime = folder.path() / "run";
    const auto services = folder.path() / "services";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(services);
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    const auto script = folder.path() / "start-keyring.sh";
    std::ofstream(script) << fmt::format(
        "printf test | env HOME='{0}' XDG_DATA_HOME='{0}/share' XDG_RUNTIME_DIR='{1}' "
        "DBUS_SESSION_BUS_ADDRESS=\"$DBUS_STARTER_ADDRESS\" GNOME_KEYRING_CONTROL= "
        "gnome-keyring-daemon --unlock --components=secrets --foreground >/dev/null\n",
        home.string(), runtime.string());
    std::ofstream(services / "org.freedesktop.secrets.service")
        << "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/sh " << script.string() << "\n";

    PrivateBus bus(services);
    SessionBus session(bus);
    if (session.stale())
        GTEST_SKIP() << "run in a process of its own, as CTest does";
    auto store = platform::make_credential_store();
    std::atomic<int> answerable = 0;
    store->watch_availability([&] { ++answerable; });
    // The store's watch first hears that nobody owns the name (the service
    // is being started): no departure, which would end these calls.
    LookupsAtOnce lookups(*store, 2);
    for (const auto& answer : lookups.answers())
        EXPECT_EQ(answer, "(none)");
    // Its arrival is told.
    EXPECT_TRUE(run_main_until([&] { return answerable > 0; }));
}

}  // namespace
}  // namespace zelmar::testing
