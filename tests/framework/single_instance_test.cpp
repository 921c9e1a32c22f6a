// The single-instance plug-in with real processes: the helper program
// (helper/framework_test_helper.cpp) started the way a user starts the program.

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/temp_folder.h"
#include "framework/headless/headless_backend.h"
#include "framework/single_instance.h"

// posix_spawn is handed this process's environment, so variables set just before a start reach the
// child.
extern char** environ;

namespace zelmar::framework {
namespace {

using namespace std::chrono_literals;
using zelmar::testing::TempFolder;

// One started helper process, with its standard output on a pipe.
class Child {
public:
    // The pipe is close-on-exec, so only the copy duplicated onto descriptor 1 survives in the
    // child. The parent closes the write end right after spawning so that reads see end-of-file
    // once the child's output closes.
    Child(const std::vector<std::string>& args, const std::filesystem::path& cwd)
    {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        // The child starts in cwd, which a later start reports as its working folder.
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        // posix_spawn does not search PATH, so argv[0] must be a path to the program, and it is
        // also passed as the child's first argument.
        int error = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        m_out = pipe_fds[0];
        if (error != 0)
            throw std::runtime_error(std::string("spawn: ") + std::strerror(error));
    }
    // The child is killed and reaped only when wait never saw it end, so no test leaves a running
    // helper or a zombie behind.
    ~Child()
    {
        if (!m_status) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
    }

    // Everything the child wrote to standard output until it closed it or
    // the time ran out.
    std::string output(std::chrono::milliseconds timeout = 10s)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        // Reads chunks of up to 256 bytes and stops at the first newline, returning that line plus
        // anything read with it. A timeout, a poll error, end-of-file or a read error each return
        // what was gathered so far. m_text keeps growing, so a later call returns the earlier text
        // as well.
        for (;;) {
            // The time left is recomputed each round, so all the polls together never wait longer
            // than timeout.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return m_text;
            pollfd waiting{m_out, POLLIN, 0};
            if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
                return m_text;
            char buffer[256];
            ssize_t n = ::read(m_out, buffer, sizeof buffer);
            if (n <= 0)
                return m_text;
            m_text.append(buffer, static_cast<std::size_t>(n));
            // For example, a helper writing "first\n" returns at once with that text instead of
            // waiting the full 10 s.
            if (m_text.find('\n') != std::string::npos)
                return m_text;
        }
    }

    // The exit code, or none when it did not end in time.
    std::optional<int> wait(std::chrono::milliseconds timeout = 20s)
    {
        // Polls with WNOHANG every 5 ms instead of blocking, so a hung child makes wait return
        // empty after the timeout instead of stalling the test.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        // Once m_status is set, later calls return it at once without calling waitpid again.
        while (!m_status) {
            int status = 0;
            pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid) {
                // A child ended by a signal gets 128 plus the signal number, as a shell reports
                // it. SIGKILL (9), for example, gives 137.
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            std::this_thread::sleep_for(5ms);
        }
        return m_status;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_text;
    // Set once the child is reaped. The destructor skips kill and waitpid when it holds a value.
    std::optional<int> m_status;
};

class SingleInstanceTest : public ::testing::Test {
protected:
    // Every helper gets the mode word, the shared folder and the log of forwarded starts, then the
    // test's own arguments. It runs in the temp folder unless another is given.
    std::unique_ptr<Child> start(std::vector<std::string> extra = {}, std::optional<std::filesystem::path> cwd = {})
    {
        std::vector<std::string> args{FRAMEWORK_TEST_HELPER, "single-instance", folder.path().string(),
                                      (folder / "starts.jsonl").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<Child>(args, cwd.value_or(folder.path()));
    }

    // The later starts the first instance got, waiting for at least count.
    std::vector<nlohmann::json> received(std::size_t count)
    {
        std::vector<nlohmann::json> lines;
        auto deadline = std::chrono::steady_clock::now() + 10s;
        // Re-reads the whole file from the start every 10 ms, since lines may be added between
        // rounds. After 10 s it returns whatever it has, so callers check the size themselves.
        while (std::chrono::steady_clock::now() < deadline) {
            lines.clear();
            std::ifstream in(folder / "starts.jsonl");
            for (std::string line; std::getline(in, line);)
                lines.push_back(nlohmann::json::parse(line));
            if (lines.size() >= count)
                break;
            std::this_thread::sleep_for(10ms);
        }
        return lines;
    }

    // Once the socket is given up, a start (the program restarted by an
    // update) is the first one.
    void expect_a_new_start_to_be_the_first()
    {
        // A restart that prints "first" shows it claimed the instance itself instead of handing
        // its command line over.
        EXPECT_FALSE(std::filesystem::exists(folder / "test-app.sock"));
        auto restarted = start();
        EXPECT_EQ(restarted->output(), "first\n");
        // The --quit start is followed by the restarted instance ending with 0.
        EXPECT_EQ(start({"--quit"})->wait(), 0);
        EXPECT_EQ(restarted->wait(), 0);
    }

    // Each test gets a fresh folder, so the socket, the lock and starts.jsonl never carry over.
    TempFolder folder;
};

TEST_F(SingleInstanceTest, LaterStartHandsItsCommandLineOverAndEnds)
{
    auto first = start();
    // Waiting for the first instance's line before the second start keeps the order of the two
    // starts fixed.
    ASSERT_EQ(first->output(), "first\n");

    std::filesystem::create_directories(folder / "elsewhere");
    // The second start runs in another folder, so its forwarded cwd can be told apart from the
    // first's.
    auto second = start({"be.zelmar.desktop://auth/social?code=1"}, folder / "elsewhere");
    EXPECT_EQ(second->wait(), 0);
    // The pipe has closed by the time the child is reaped, so a short timeout is enough to see
    // that nothing was written.
    EXPECT_EQ(second->output(1s), "") << "a later start runs nothing of its own";

    auto starts = received(1);
    ASSERT_EQ(starts.size(), 1u);
    auto argv = starts[0]["argv"].get<std::vector<std::string>>();
    // Five entries: helper path, mode, folder, log file and the extra argument. The whole command
    // line is handed over, not just the extras.
    ASSERT_EQ(argv.size(), 5u);
    EXPECT_EQ(argv[0], FRAMEWORK_TEST_HELPER) << "the program's path first";
    EXPECT_EQ(argv[4], "be.zelmar.desktop://auth/social?code=1");
    EXPECT_EQ(starts[0]["cwd"], (folder / "elsewhere").string());
    EXPECT_EQ(starts[0]["on_main"], true);

    auto quit = start({"--quit"});
    EXPECT_EQ(quit->wait(), 0);
    EXPECT_EQ(first->wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(folder / "test-app.sock")) << "the first removes its socket at the end";
}

TEST_F(SingleInstanceTest, TwoSimultaneousStartsMakeOneInstance)
{
    auto a = start({"a"});
    auto b = start({"b"});
    std::string out_a = a->output(3s);
    std::string out_b = b->output(3s);
    // Both race for the instance before either reports. Comparing the two booleans with != rejects
    // both-first and neither-first alike.
    ASSERT_NE(out_a == "first\n", out_b == "first\n") << "exactly one is the first: [" << out_a << "] [" << out_b << "]";
    auto& first = out_a == "first\n" ? a : b;
    auto& later = out_a == "first\n" ? b : a;
    // The argument of the start that lost must be the last entry in the recorded argv.
    std::string later_arg = out_a == "first\n" ? "b" : "a";
    EXPECT_EQ(later->wait(), 0);
    auto starts = received(1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["argv"].back(), later_arg);

    EXPECT_EQ(start({"--quit"})->wait(), 0);
    EXPECT_EQ(first->wait(), 0);
}

TEST_F(SingleInstanceTest, StaleSocketDoesNotBlockAStart)
{
    // A socket file left by an instance that crashed: nobody listens on it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (folder / "test-app.sock").string();
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(std::filesystem::exists(path));

    auto first = start();
    // The start must take the refused socket as stale and become first, instead of handing over or
    // failing.
    EXPECT_EQ(first->output(), "first\n");
    EXPECT_EQ(start({"--quit"})->wait(), 0);
    EXPECT_EQ(first->wait(), 0);
}

TEST_F(SingleInstanceTest, FolderThatCannotHoldTheLockFailsTheBuild)
{
    // A folder where the lock file should be.
    std::filesystem::create_directories(folder / "test-app.lock");
    auto child = start();
    // A folder in the lock file's place must make the helper exit with 101, the code this test
    // expects when the app build fails.
    EXPECT_EQ(child->wait(), 101);
}

TEST_F(SingleInstanceTest, LaterStartLetsTheFirstTakeTheForeground)
{
    // This test's process is the first instance; the helper is the later start.
    std::vector<std::string> received_argv;
    auto backend = std::make_shared<headless::HeadlessBackend>();
    // This process builds the app with the plug-in itself, so the handler runs inside the test and
    // can focus the window directly.
    auto built = AppBuilder()
                     .plugin(std::make_shared<SingleInstance>(
                         [&](AppHandle& app, std::vector<std::string> argv, std::string) {
                             received_argv = std::move(argv);
                             EXPECT_TRUE(app.window("main")->set_focus());
                         },
                         SingleInstanceOptions{.folder = folder.path(), .name = "test-app",
                                               .start = platform::InstanceStart{{"test"}, "/", ""}}))
                     .build(backend, Context{});
    ASSERT_TRUE(built) << built.error().text;
    ASSERT_TRUE(built->create_window({.label = "main"}));

    ::setenv("XDG_ACTIVATION_TOKEN", "token-123", 1);
    auto later = start({"two"});
    ::unsetenv("XDG_ACTIVATION_TOKEN");
    EXPECT_EQ(later->wait(), 0);
    // run_until drives the headless backend's loop until the handler has run.
    ASSERT_TRUE(backend->run_until([&] { return !received_argv.empty(); }));
    EXPECT_EQ(received_argv.back(), "two");
    // The later start's token is handed over and used when focusing the main window.
    EXPECT_EQ(backend->window("main")->activation_tokens, std::vector<std::string>{"token-123"});
    EXPECT_TRUE(backend->window("main")->focused);
    // The token is used once.
    EXPECT_TRUE(built->window("main")->set_focus());
    EXPECT_EQ(backend->window("main")->activation_tokens.size(), 1u);
}

TEST_F(SingleInstanceTest, LaterStartsThatComeBeforeTheBuildReachTheAppInTheirOrder)
{
    // Claimed before the app exists, as the program does before it makes
    // anything of the desktop; the later starts hand over meanwhile.
    std::vector<std::string> last_args;
    std::vector<std::string> cwds;
    auto plugin = std::make_shared<SingleInstance>(
        [&](AppHandle& app, std::vector<std::string> argv, std::string cwd) {
            EXPECT_TRUE(app.is_main_thread());
            last_args.push_back(argv.back());
            cwds.push_back(std::move(cwd));
            EXPECT_TRUE(app.window("main")->set_focus());
        },
        SingleInstanceOptions{.folder = folder.path(), .name = "test-app",
                              .start = platform::InstanceStart{{"test"}, "/", ""}});
    // claim runs before any app exists. The inner true means this process became the first
    // instance.
    auto first = plugin->claim();
    ASSERT_TRUE(first) << first.error().text;
    ASSERT_TRUE(*first);

    ::setenv("DESKTOP_STARTUP_ID", "launcher-1_TIME42", 1);
    auto one = start({"one"});
    EXPECT_EQ(one->wait(), 0);
    ::unsetenv("DESKTOP_STARTUP_ID");
    auto two = start({"two"});
    EXPECT_EQ(two->wait(), 0);

    auto backend = std::make_shared<headless::HeadlessBackend>();
    auto built = AppBuilder().plugin(plugin).build(backend, Context{});
    ASSERT_TRUE(built) << built.error().text;
    ASSERT_TRUE(built->create_window({.label = "main"}));
    // Starts that arrived before the build are held and delivered once the app runs, in arrival
    // order.
    ASSERT_TRUE(backend->run_until([&] { return last_args.size() == 2; }));
    EXPECT_EQ(last_args, (std::vector<std::string>{"one", "two"}));
    // Both report the temp folder, since start() runs the helper there by default.
    EXPECT_EQ(cwds, (std::vector<std::string>{folder.path().string(), folder.path().string()}));
    EXPECT_EQ(backend->window("main")->activation_tokens, std::vector<std::string>{"launcher-1_TIME42"});

    // And one after the build goes the same way.
    auto three = start({"three"});
    EXPECT_EQ(three->wait(), 0);
    ASSERT_TRUE(backend->run_until([&] { return last_args.size() == 3; }));
    EXPECT_EQ(last_args.back(), "three");
}

TEST_F(SingleInstanceTest, TheLaunchersClaimIsTakenOverWithTheStartsThatCameWhileTheProgramLoaded)
{
    // The executable claims before it loads the program, and hands the
    // claim over as plain data; the program's plug-in listens on its socket
    // instead of claiming again.
    auto claimed = platform::claim_instance(folder.path(), "test-app", platform::InstanceStart{{"test"}, "/", ""},
                                            nullptr);
    ASSERT_TRUE(claimed) << claimed.error().text;
    ASSERT_TRUE(std::holds_alternative<platform::FirstInstance>(*claimed));
    auto& launcher = std::get<platform::FirstInstance>(*claimed).listener;

    auto one = start({"one"});
    EXPECT_EQ(one->wait(), 0);
    auto two = start({"two"});
    EXPECT_EQ(two->wait(), 0);
    // release hands over the listener's state as data, including the starts still waiting.
    // Resetting the listener afterwards must leave the socket usable, since later starts still
    // hand over.
    auto released = launcher->release();
    launcher.reset();
    EXPECT_EQ(released.waiting.size(), 2u);

    std::vector<std::string> last_args;
    auto plugin = std::make_shared<SingleInstance>(
        [&](AppHandle& app, std::vector<std::string> argv, std::string) {
            EXPECT_TRUE(app.is_main_thread());
            last_args.push_back(argv.back());
        },
        SingleInstanceOptions{.folder = folder.path(), .name = "test-app", .claimed = std::move(released)});
    auto first = plugin->claim();
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_TRUE(*first);
    // "three" arrives after the claim but before the build, yet must still land after "one" and
    // "two".
    auto three = start({"three"});
    EXPECT_EQ(three->wait(), 0);

    auto backend = std::make_shared<headless::HeadlessBackend>();
    auto built = AppBuilder().plugin(plugin).build(backend, Context{});
    ASSERT_TRUE(built) << built.error().text;
    ASSERT_TRUE(backend->run_until([&] { return last_args.size() == 3; }));
    EXPECT_EQ(last_args, (std::vector<std::string>{"one", "two", "three"}));
    auto four = start({"four"});
    EXPECT_EQ(four->wait(), 0);
    ASSERT_TRUE(backend->run_until([&] { return last_args.size() == 4; }));
    EXPECT_EQ(last_args.back(), "four");

    // The listener is the program's: its end gives the socket up.
    built->cleanup_before_exit();
    expect_a_new_start_to_be_the_first();
}

TEST_F(SingleInstanceTest, CleanupBeforeExitGivesTheSocketUp)
{
    // A null handler is accepted. The build alone claims the instance and creates the socket, as
    // the check after it shows.
    auto built = AppBuilder()
                     .plugin(std::make_shared<SingleInstance>(
                         nullptr, SingleInstanceOptions{.folder = folder.path(), .name = "test-app",
                                                        .start = platform::InstanceStart{{"test"}, "/", ""}}))
                     .build(std::make_shared<headless::HeadlessBackend>(), Context{});
    ASSERT_TRUE(built) << built.error().text;
    EXPECT_TRUE(std::filesystem::exists(folder / "test-app.sock"));
    built->cleanup_before_exit();
    expect_a_new_start_to_be_the_first();
}

}  // namespace
}  // namespace zelmar::framework
