// The Secret Service store against the real gnome-keyring (with its real
// prompter, answered by key presses, where a test needs the user) and against
// a fake locked keyring, each on a bus of the test's own that starts no
// Secret Service by itself, which the store takes for the session bus. Each
// test runs in a process of its own (as CTest runs them): the process's
// session bus connection is made once, for the bus of its test.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "fakes/recording_logger.h"
#include "fakes/scoped_env.h"
#include "fakes/temp_folder.h"
#include "platform/credential_store.h"
#include "support/keyring_daemon.h"
#include "support/keyring_prompter.h"
#include "support/private_bus.h"
#include "support/program.h"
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

// Calls of the store made at once, each on a thread of its own; each
// answers one text.
class CallsAtOnce {
public:
    explicit CallsAtOnce(std::vector<std::function<std::string()>> calls) : m_answers(calls.size())
    {
        for (std::size_t i = 0; i < calls.size(); ++i)
            m_threads.emplace_back([this, i, call = std::move(calls[i])] {
                m_answers[i] = call();
                ++m_returned;
            });
    }
    ~CallsAtOnce() { join(); }

    std::size_t returned() const { return m_returned; }
    // Waits until they have all returned; false on time-out.
    bool wait(std::chrono::milliseconds timeout = 60s) const
    {
        return wait_until([&] { return m_returned == m_answers.size(); }, timeout);
    }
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
    std::atomic<std::size_t> m_returned = 0;
    std::vector<std::thread> m_threads;
};

std::string entry(int i)
{
    return fmt::format("entry {}", i);
}

// Lookups of "entry 0", "entry 1"...
std::vector<std::function<std::string()>> lookups(platform::CredentialStore& store, int count)
{
    std::vector<std::function<std::string()>> calls;
    for (int i = 0; i < count; ++i)
        calls.push_back([&store, i] { return lookup(store, entry(i)); });
    return calls;
}

// Nothing changes for `hold`: the test's point is what does not happen.
void hold_checking(std::chrono::milliseconds hold, const std::function<void()>& check)
{
    const auto until = std::chrono::steady_clock::now() + hold;
    while (std::chrono::steady_clock::now() < until) {
        check();
        std::this_thread::sleep_for(100ms);
    }
}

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

// The real gnome-keyring, started by each test, on a bus of the test's own
// that starts nothing by itself.
class SecretServiceKeyring : public ::testing::Test {
protected:
    void SetUp() override
    {
        session = std::make_unique<SessionBus>(bus);
        if (session->stale())
            GTEST_SKIP() << "run in a process of its own, as CTest does";
    }

    PrivateBus bus{Activation::None};
    std::unique_ptr<SessionBus> session;
    TempFolder keyrings;
};

TEST_F(SecretServiceKeyring, EntriesAreNotKnownUntilAnotherClientUnlocksTheKeyring)
{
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
        CallsAtOnce calls(lookups(*store, 3));
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(keyring->wait_searched(entry(i)));
        ASSERT_TRUE(keyring->wait_prompted(1));
        EXPECT_EQ(calls.returned(), 0u);
        // The user declines it.
        keyring->answer_prompts(PromptAnswer::Dismissed);
        for (const auto& answer : calls.answers())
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
    CallsAtOnce calls(lookups(*store, 2));
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(keyring->wait_searched(entry(i)));
    ASSERT_TRUE(keyring->wait_prompted(1));
    // The one that asked and the one that waits both end, at once: a
    // prompt's wait has no limit of its own.
    const auto leaving = std::chrono::steady_clock::now();
    keyring.reset();
    for (const auto& answer : calls.answers())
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
    CallsAtOnce calls(lookups(*store, 2));
    for (const auto& answer : calls.answers())
        EXPECT_EQ(answer, "(none)");
    // Its arrival is told.
    EXPECT_TRUE(run_main_until([&] { return answerable > 0; }));
}

// The attributes of an item that the program wrote: its schema, the entry
// and, when given, its write mark.
std::map<std::string, std::string> written_item(const std::string& account, std::optional<std::string> mark = {})
{
    std::map<std::string, std::string> attributes{
        {"xdg:schema", "be.zelmar.desktop.Credential"}, {"service", service}, {"account", account}};
    if (mark)
        attributes.emplace("written", *mark);
    return attributes;
}

// The entry's items, whatever their schema.
std::map<std::string, std::string> entry_of(const std::string& account)
{
    return {{"service", service}, {"account", account}};
}

// A desktop's keyring: the real gnome-keyring on a bus of the test's own,
// which starts its real prompter (on an X display of its own) when it asks
// for one, and no Secret Service by itself; with an ear for the prompts that
// clients show. Entries "a" and "b" may be written by an earlier login
// first, whose keyring this one then finds locked.
class SecretServiceDesktop : public ::testing::Test {
protected:
    void SetUp() override
    {
        try {
            prompter = std::make_unique<KeyringPrompter>();
        } catch (const std::runtime_error& error) {
            GTEST_FAIL() << error.what();
        }
        bus = std::make_unique<PrivateBus>(prompter->services());
        session = std::make_unique<SessionBus>(*bus);
        if (session->stale())
            GTEST_SKIP() << "run in a process of its own, as CTest does";
        prompts = std::make_unique<PromptCalls>(bus->address());
    }

    // An earlier login kept "a" and "b"; this login's keyring is locked.
    void start_locked()
    {
        {
            KeyringDaemon earlier(bus->address(), keyrings.path());
            auto store = platform::make_credential_store();
            ASSERT_EQ(outcome(store->set(service, "a", "secret-a")), "ok");
            ASSERT_EQ(outcome(store->set(service, "b", "secret-b")), "ok");
        }
        start(KeyringStart::Locked);
    }

    void start(KeyringStart how)
    {
        daemon = std::make_unique<KeyringDaemon>(bus->address(), keyrings.path(), how);
        store = platform::make_credential_store();
    }

    // The user's answers to the dialog of a write prepared for, in turn,
    // and what prepare_write() answers to each.
    struct Answer {
        std::string what;
        std::function<void()> give;
        std::string want;
    };
    void prepare_writes(const std::vector<Answer>& answers)
    {
        for (const auto& answer : answers) {
            SCOPED_TRACE(answer.what);
            CallsAtOnce prepared({[&] { return outcome(store->prepare_write()); }});
            ASSERT_TRUE(prompter->wait_dialogs(1));
            answer.give();
            EXPECT_EQ(prepared.answers(), std::vector<std::string>{answer.want});
        }
    }

    TempFolder keyrings;
    std::unique_ptr<KeyringPrompter> prompter;
    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<SessionBus> session;
    std::unique_ptr<PromptCalls> prompts;
    std::unique_ptr<KeyringDaemon> daemon;
    std::unique_ptr<platform::CredentialStore> store;
};

TEST_F(SecretServiceDesktop, ALockedSecondKeyringIsNeitherWaitedForNorPromptedFor)
{
    start(KeyringStart::Unlocked);
    const std::string work = daemon->create_collection("work");
    daemon->add_item(work, written_item("token"), "the work keyring's copy");
    daemon->lock(work);

    EXPECT_EQ(outcome(store->prepare_write()), "ok");
    EXPECT_EQ(outcome(store->set(service, "token", "secret-1")), "ok");
    EXPECT_EQ(lookup(*store, "token"), "secret-1");
    EXPECT_EQ(lookup(*store, "never stored"), "(none)");
    // Written to the default collection, with its mark.
    const auto written = daemon->items(login_collection, written_item("token"));
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(daemon->attributes(written.front()).contains("written"));
    EXPECT_EQ(outcome(store->remove(service, "token")), "ok");
    EXPECT_EQ(lookup(*store, "token"), "(none)");
    EXPECT_EQ(outcome(store->remove(service, "never stored")), "ok");

    EXPECT_EQ(prompts->shown(), 0u);
    EXPECT_EQ(prompter->dialogs(), 0u);
    // The other keyring's copy is not the program's: it stays.
    daemon->unlock(work);
    EXPECT_EQ(daemon->items(work, entry_of("token")).size(), 1u);
}

TEST_F(SecretServiceKeyring, StaleCopiesInAnotherKeyringAreNeverReadNorRemoved)
{
    std::string old;
    {
        KeyringDaemon earlier(bus.address(), keyrings.path());
        auto store = platform::make_credential_store();
        ASSERT_EQ(outcome(store->set(service, "token", "the real one")), "ok");
        // A keyring restored from a backup, with the program's entries of then.
        old = earlier.create_collection("restored", "other");
        earlier.add_item(old, written_item("token"), "stale token");
        earlier.add_item(old, written_item("key", "1"), "stale key");
    }

    // Login locked; its unlock prompt cannot be shown on this bus (no
    // prompter), which the daemon answers as dismissed. The restored
    // keyring is unlocked.
    KeyringDaemon keyring(bus.address(), keyrings.path(), KeyringStart::Locked);
    keyring.unlock(old, "other");
    auto store = platform::make_credential_store();
    struct Case {
        std::string what;
        std::function<std::string()> call;
        std::string locked, unlocked;  // the answer before and after the login's unlock
    };
    const Case cases[] = {
        {"the token", [&] { return lookup(*store, "token"); }, std::string(locked), "the real one"},
        {"the key", [&] { return lookup(*store, "key"); }, std::string(locked), "(none)"},
        {"the key's removal", [&] { return outcome(store->remove(service, "key")); }, std::string(locked), "ok"},
        {"the token's removal", [&] { return outcome(store->remove(service, "token")); }, std::string(locked), "ok"},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.what);
        EXPECT_EQ(one.call(), one.locked);
    }
    keyring.unlock_login();
    for (const auto& one : cases) {
        SCOPED_TRACE(one.what);
        EXPECT_EQ(one.call(), one.unlocked);
    }
    EXPECT_EQ(keyring.items(old, {{"service", service}}).size(), 2u);
    EXPECT_TRUE(keyring.items(login_collection, {{"service", service}}).empty());
}

TEST_F(SecretServiceDesktop, APromptLeftOpenIsTheUsersAndEveryCallWaitsForIt)
{
    ASSERT_NO_FATAL_FAILURE(start_locked());
    CallsAtOnce calls({
        [&] { return lookup(*store, "a"); },
        [&] { return lookup(*store, "b"); },
        [&] { return outcome(store->set(service, "c", "secret-c")); },
        [&] { return outcome(store->remove(service, "never stored")); },
    });
    ASSERT_TRUE(prompter->wait_dialogs(1));
    // The user lets it wait: nothing answers meanwhile, no second prompt
    // is shown for the other calls, and the daemon stays.
    hold_checking(8s, [&] {
        EXPECT_EQ(calls.returned(), 0u);
        EXPECT_EQ(prompter->dialogs(), 1u);
    });
    EXPECT_TRUE(daemon->on_bus());
    EXPECT_EQ(prompts->shown(), 1u);

    prompter->enter_password("test");
    ASSERT_TRUE(calls.wait());
    EXPECT_EQ(calls.answers(), (std::vector<std::string>{"secret-a", "secret-b", "ok", "ok"}));
    EXPECT_EQ(lookup(*store, "c"), "secret-c");
    EXPECT_EQ(prompts->shown(), 1u);
    EXPECT_EQ(prompts->dismissed(), 0u);
    EXPECT_TRUE(daemon->on_bus());
}

TEST_F(SecretServiceDesktop, AnUnlockByOtherMeansAnswersTheWaitingCallsAndLeavesThePromptToTheUser)
{
    ASSERT_NO_FATAL_FAILURE(start_locked());
    {
        CallsAtOnce calls(
            {[&] { return lookup(*store, "a"); }, [&] { return lookup(*store, "b"); }});
        ASSERT_TRUE(prompter->wait_dialogs(1));
        daemon->unlock_login();
        ASSERT_TRUE(calls.wait(10s)) << "the unlock did not answer the calls within 10 s";
        EXPECT_EQ(calls.answers(), (std::vector<std::string>{"secret-a", "secret-b"}));
    }
    // The prompt is the user's still.
    EXPECT_EQ(prompter->dialogs(), 1u);
    EXPECT_TRUE(daemon->on_bus());

    // Locked again while it is open: a call waits for that prompt, and
    // no second one is shown.
    daemon->lock(login_collection);
    CallsAtOnce later({[&] { return lookup(*store, "a"); }});
    hold_checking(3s, [&] { EXPECT_EQ(later.returned(), 0u); });
    EXPECT_EQ(prompts->shown(), 1u);
    prompter->enter_password("test");
    ASSERT_TRUE(later.wait());
    EXPECT_EQ(later.answers(), std::vector<std::string>{"secret-a"});
    EXPECT_EQ(prompts->shown(), 1u);
    EXPECT_EQ(prompts->dismissed(), 0u);
    EXPECT_TRUE(daemon->on_bus());
}

TEST_F(SecretServiceDesktop, ADeclinedPromptIsShownAgainOnlyForAWriteTheUserAskedFor)
{
    ASSERT_NO_FATAL_FAILURE(start_locked());
    {
        CallsAtOnce calls({[&] { return lookup(*store, "a"); }});
        ASSERT_TRUE(prompter->wait_dialogs(1));
        prompter->dismiss();
        EXPECT_EQ(calls.answers(), std::vector<std::string>{std::string(locked)});
    }
    // The user's answer is no client's dismissal: the daemon stays.
    EXPECT_TRUE(daemon->on_bus());
    EXPECT_EQ(lookup(*store, "a"), locked);
    EXPECT_EQ(outcome(store->set(service, "a", "secret")), locked);
    EXPECT_EQ(prompts->shown(), 1u);
    EXPECT_EQ(prompter->dialogs(), 0u);

    ASSERT_NO_FATAL_FAILURE(prepare_writes({
        {"dismissed", [&] { prompter->dismiss(); }, "error: the keyring was not unlocked"},
        {"unlocked", [&] { prompter->enter_password("test"); }, "ok"},
    }));
    EXPECT_EQ(prompts->shown(), 3u);
    EXPECT_EQ(lookup(*store, "a"), "secret-a");
    EXPECT_EQ(prompts->dismissed(), 0u);
    EXPECT_TRUE(daemon->on_bus());
}

TEST_F(SecretServiceDesktop, WithoutAKeyringNothingIsReadAndAPreparedWriteMakesOne)
{
    recording_logger().take();
    start(KeyringStart::NoKeyring);
    EXPECT_EQ(lookup(*store, "token"), "(none)");
    EXPECT_EQ(outcome(store->remove(service, "token")), "ok");
    EXPECT_EQ(outcome(store->set(service, "token", "secret")), "error: the keyring has no default collection");
    EXPECT_EQ(lookup(*store, "token"), "(none)");
    // Told once, not at every call.
    std::size_t told = 0;
    for (const auto& record : recording_logger().records()) {
        told += record.target == "zelmar_desktop::credentials" &&
                record.message.starts_with("the Secret Service has no default collection");
    }
    EXPECT_EQ(told, 1u);
    EXPECT_EQ(prompts->shown(), 0u);

    ASSERT_NO_FATAL_FAILURE(prepare_writes({
        {"dismissed", [&] { prompter->dismiss(); }, "error: the keyring was not created"},
        {"a new password", [&] { prompter->enter_new_password("test"); }, "ok"},
    }));
    EXPECT_EQ(outcome(store->set(service, "token", "secret")), "ok");
    EXPECT_EQ(lookup(*store, "token"), "secret");
    EXPECT_EQ(prompts->shown(), 2u);
    EXPECT_EQ(prompts->dismissed(), 0u);
}

TEST_F(SecretServiceKeyring, EveryCallSharesOneSessionUntilTheServiceComesBack)
{
    auto keyring = std::make_unique<KeyringDaemon>(bus.address(), keyrings.path());
    auto store = platform::make_credential_store();
    // 100 writes and 100 reads, from four threads at once.
    std::atomic<int> faults = 0;
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 25; ++i) {
                    const std::string secret = fmt::format("secret {} {}", t, i);
                    if (!store->set(service, entry(t), secret) || lookup(*store, entry(t)) != secret)
                        ++faults;
                }
            });
        for (auto& thread : threads)
            thread.join();
    }
    EXPECT_EQ(faults, 0);
    const std::size_t sessions = keyring->sessions();
    std::cout << "sessions after 100 writes and 100 reads: " << sessions << "\n";
    EXPECT_LE(sessions, 2u);

    // The service comes back (another daemon): a session there, one.
    keyring.reset();
    keyring = std::make_unique<KeyringDaemon>(bus.address(), keyrings.path());
    ASSERT_TRUE(wait_until([&] { return lookup(*store, entry(0)) == "secret 0 24"; }, 20s));
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(lookup(*store, entry(i % 4)), fmt::format("secret {} 24", i % 4));
    std::cout << "sessions in the daemon that came back: " << keyring->sessions() << "\n";
    EXPECT_LE(keyring->sessions(), 2u);
}

TEST_F(SecretServiceKeyring, AWriteTakesTheOlderItemsOfItsEntryAndARemovalOnlyWhatIsOlder)
{
    KeyringDaemon keyring(bus.address(), keyrings.path());
    auto store = platform::make_credential_store();
    // Written before marks existed, and another program's item.
    keyring.add_item(login_collection, written_item("token"), "unmarked");
    keyring.add_item(login_collection, entry_of("token"), "another program's");

    auto newer = [&](platform::WriteMark after) {
        auto secret = store->get_newer(service, "token", after);
        return secret ? secret->value_or("(none)") : "error: " + secret.error().text;
    };
    auto marks = [&] {
        std::vector<std::string> marks;
        for (const auto& item : keyring.items(login_collection, written_item("token"))) {
            auto attributes = keyring.attributes(item);
            marks.push_back(attributes.contains("written") ? attributes["written"] : "none");
        }
        std::sort(marks.begin(), marks.end());
        return fmt::format("{}", fmt::join(marks, " "));
    };
    struct Step {
        std::string what;
        std::function<std::string()> make;
        std::string answer, get;  // its answer, then what get() reads
        std::optional<std::string> marks;  // the marks kept, where known
    };
    const Step steps[] = {
        {"nothing yet", [] { return std::string("ok"); }, "ok", "unmarked", "none"},
        {"newer than 0", [&] { return newer(0); }, "(none)", "unmarked", "none"},
        {"a write marked 5", [&] { return outcome(store->set_marked(service, "token", "five", 5)); }, "ok", "five",
         "5"},
        {"newer than 4", [&] { return newer(4); }, "five", "five", "5"},
        {"newer than 5", [&] { return newer(5); }, "(none)", "five", "5"},
        {"a removal of what is older than 5",
         [&] { return outcome(store->remove_older(service, "token", 5)); }, "ok", "five", "5"},
        {"a write marked 7, then a late one marked 6",
         [&] {
             const std::string first = outcome(store->set_marked(service, "token", "seven", 7));
             return first + " " + outcome(store->set_marked(service, "token", "six", 6));
         },
         "ok ok", "seven", "6 7"},
        {"a removal of what is older than 7",
         [&] { return outcome(store->remove_older(service, "token", 7)); }, "ok", "seven", "7"},
        {"a removal of what is older than 8",
         [&] { return outcome(store->remove_older(service, "token", 8)); }, "ok", "(none)", ""},
        {"a plain write: a mark from the clock",
         [&] {
             const std::string written = outcome(store->set(service, "token", "now"));
             return written + " " + newer(1'000'000);
         },
         "ok now", "now",
         std::nullopt},
        {"a plain removal: all", [&] { return outcome(store->remove(service, "token")); }, "ok", "(none)", ""},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.make(), step.answer);
        EXPECT_EQ(lookup(*store, "token"), step.get);
        if (step.marks) {
            EXPECT_EQ(marks(), *step.marks);
        }
    }
    // The other program's item is never the program's.
    EXPECT_EQ(keyring.items(login_collection, entry_of("token")).size(), 1u);
}

}  // namespace
}  // namespace zelmar::testing
