// The credential store and the offline cache's key record against a real
// Secret Service: gnome-keyring in a private D-Bus session, with its keyrings
// in a temporary home. The test starts that session itself and runs again
// inside it; a machine without dbus-run-session or gnome-keyring fails it.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/recording_logger.h"
#include "fakes/scoped_env.h"
#include "fakes/temp_folder.h"
#include "offline_cache/cache_file.h"
#include "offline_cache/offline_cache.h"
#include "platform/credential_store.h"

extern char** environ;

namespace zelmar {
namespace {

namespace fs = std::filesystem;

constexpr const char* inside_variable = "ZELMAR_TEST_PRIVATE_SECRET_SERVICE";

// With an empty password gnome-keyring would ask a prompter, which hangs
// without a desktop; "test" makes and unlocks the "login" keyring at once.
constexpr const char* session_script = R"(set -e
echo -n test | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
exec "$0" "$1"
)";

// Runs this test again inside its own D-Bus session; the exit status.
int run_inside_private_session(const testing::TempFolder& home)
{
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string filter =
        std::string("--gtest_filter=") + ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() +
        "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const fs::path runtime = home.path() / "run";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);

    const auto replaced = [](std::string_view entry) {
        for (std::string_view name : {"HOME=", "XDG_DATA_HOME=", "XDG_RUNTIME_DIR=", "DBUS_SESSION_BUS_ADDRESS=",
                                      "GNOME_KEYRING_CONTROL="}) {
            if (entry.starts_with(name))
                return true;
        }
        return false;
    };
    std::vector<std::string> environment;
    for (char** variable = environ; *variable; ++variable) {
        if (!replaced(*variable))
            environment.emplace_back(*variable);
    }
    environment.push_back("HOME=" + home.path().string());
    environment.push_back("XDG_DATA_HOME=" + (home.path() / ".local" / "share").string());
    environment.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    environment.push_back(std::string(inside_variable) + "=1");

    std::vector<std::string> arguments = {"timeout", "120", "dbus-run-session", "--", "sh", "-c", session_script,
                                          self, filter};
    std::vector<char*> argv, envp;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t child = 0;
    if (posix_spawnp(&child, "timeout", nullptr, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The output of a command line run by the shell.
std::string output_of(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[512];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, got);
    ::pclose(pipe);
    return output;
}

// The value of a cache read.
std::optional<nlohmann::json> parsed(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    return nlohmann::json::parse(*text);
}

// What the store answers, as one text: the secret, "(none)" or "error: …".
std::string lookup(platform::CredentialStore& store, std::string_view service, std::string_view account)
{
    auto secret = store.get(service, account);
    if (!secret)
        return "error: " + secret.error().text;
    return secret->value_or("(none)");
}

TEST(SecretService, KeepsSecretsAndTheCacheKeyAcrossStarts)
{
    if (!std::getenv(inside_variable)) {
        testing::TempFolder home;
        const int status = run_inside_private_session(home);
        ASSERT_EQ(status, 0) << "the run inside a private D-Bus session with gnome-keyring failed; "
                                "dbus-run-session, gnome-keyring-daemon and timeout must be installed";
        // The keyring was written to the private home, not the user's.
        EXPECT_TRUE(fs::exists(home.path() / ".local" / "share" / "keyrings" / "login.keyring"));
        return;
    }

    std::shared_ptr<platform::CredentialStore> store = platform::make_credential_store();
    const std::string service(platform::credential_service);

    // The store as a map.
    ASSERT_EQ(lookup(*store, service, "https://api.zelmar.be"), "(none)");
    ASSERT_TRUE(store->set(service, "https://api.zelmar.be", "token-1"));
    ASSERT_TRUE(store->set(service, "https://api.zelmar.be notifications", R"({"a":"é ✓"})"));
    ASSERT_TRUE(store->set("another.service", "https://api.zelmar.be", "other"));
    EXPECT_EQ(lookup(*store, service, "https://api.zelmar.be"), "token-1");
    EXPECT_EQ(lookup(*store, service, "https://api.zelmar.be notifications"), R"({"a":"é ✓"})");
    ASSERT_TRUE(store->set(service, "https://api.zelmar.be", "token-2"));
    EXPECT_EQ(lookup(*store, service, "https://api.zelmar.be"), "token-2");
    EXPECT_EQ(lookup(*store, "another.service", "https://api.zelmar.be"), "other");
    EXPECT_EQ(store->set(service, "x", std::string_view("a\0b", 3)).error().text,
              "the credential store cannot keep a secret holding a NUL character");
    ASSERT_TRUE(store->remove(service, "https://api.zelmar.be"));
    ASSERT_TRUE(store->remove(service, "https://api.zelmar.be"));
    EXPECT_EQ(lookup(*store, service, "https://api.zelmar.be"), "(none)");
    EXPECT_EQ(lookup(*store, service, "https://api.zelmar.be notifications"), R"({"a":"é ✓"})");

    // Several threads at once, as the blocking pool calls it.
    std::vector<std::thread> threads;
    std::atomic<int> faults = 0;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::string account = fmt::format("thread {}", t);
            for (int i = 0; i < 10; ++i) {
                const std::string secret = fmt::format("secret {} {}", t, i);
                if (!store->set(service, account, secret) || lookup(*store, service, account) != secret)
                    ++faults;
            }
            if (!store->remove(service, account))
                ++faults;
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(faults, 0);

    // Another program's item with the same attributes is not ours.
    ASSERT_EQ(std::system("printf foreign | secret-tool store --label=foreign service be.zelmar.desktop account "
                          "foreign"),
              0);
    EXPECT_EQ(lookup(*store, service, "foreign"), "(none)");

    // The offline cache's key record lives in the Secret Service: a second
    // start reads the first one's cache.
    testing::recording_logger().take();
    testing::TempFolder product;
    const std::string api_base = "https://api.zelmar.be";
    const nlohmann::json value = {{"user", {{"id", "m-1"}}}, {"appointments", {1, 2}}};
    {
        auto cache = offline_cache::OfflineCache::create(api_base, product.path(), store);
        ASSERT_TRUE(cache->load_key());
        cache->member_signed_in("m-1");
        ASSERT_TRUE(cache->write(value));
    }
    const std::string search = output_of("secret-tool search --all service be.zelmar.desktop account "
                                         "'https://api.zelmar.be offline cache' 2>&1");
    EXPECT_NE(search.find("label = Zelmar: https://api.zelmar.be offline cache"), std::string::npos) << search;
    auto cache = offline_cache::OfflineCache::create(api_base, product.path(), store);
    ASSERT_TRUE(cache->load_key());
    EXPECT_EQ(testing::recording_logger().records().back().message, "offline cache present: true");
    EXPECT_EQ(parsed(cache->read()), value);

    cache->member_signed_in(std::nullopt);
    EXPECT_EQ(lookup(*store, service, "https://api.zelmar.be offline cache"), "(none)");
    EXPECT_FALSE(fs::exists(offline_cache::cache_file_path(product.path(), api_base)));
}

TEST(SecretService, AnUnreachableServiceIsAnError)
{
    // No other test of this process talks to the Secret Service itself, so the
    // session bus address set here is the one libsecret connects to.
    testing::TempFolder folder;
    testing::ScopedEnv env;
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder.path() / "no-bus").string());
    auto store = platform::make_credential_store();
    const std::string found = lookup(*store, platform::credential_service, "https://api.zelmar.be");
    EXPECT_TRUE(found.starts_with("error: ") && found.size() > 7) << found;
    const auto stored = store->set(platform::credential_service, "https://api.zelmar.be", "token");
    ASSERT_FALSE(stored);
    EXPECT_FALSE(stored.error().text.empty());
    EXPECT_EQ(stored.error().text.find("token"), std::string::npos);
}

}  // namespace
}  // namespace zelmar
