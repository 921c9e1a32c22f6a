// A second start of the program with a deep link, from its exec to its exit
// with 0, against the minimal client (handover_client) that connects to the
// same socket and sends the same message, in pairs A B A B. This process
// plays the running instance (it listens as the program's first instance
// does and counts the starts); the second starts run without a display or a
// session bus, in a home of their own. Run by hand:
//   cmake --build build/bench --target second_start_bench && build/bench/bench/second_start_bench [pairs]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/instance_claim.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view deep_link = "be.zelmar.desktop://auth/social?code=bench&provider=google";

// The seconds from the spawn to the exit, or a negative value when the
// start did not end with 0.
double run_once(const std::vector<std::string>& args, const std::vector<std::string>& environment)
{
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto started = Clock::now();
    pid_t pid = -1;
    int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

struct Figures {
    double min, median, max;
};

Figures figures(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}

}  // namespace

int main(int argc, char** argv)
{
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    char pattern[] = "/tmp/zelmar-second-start-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path home = pattern;
    for (auto folder : {"home", "data", "config", "run"})
        fs::create_directories(home / folder);
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    // A session's own variables, and none of the desktop's.
    std::vector<std::string> environment{
        fmt::format("HOME={}", (home / "home").string()),
        fmt::format("XDG_DATA_HOME={}", (home / "data").string()),
        fmt::format("XDG_CONFIG_HOME={}", (home / "config").string()),
        fmt::format("XDG_RUNTIME_DIR={}", (home / "run").string()),
        "LANG=C.UTF-8",
        "DESKTOP_STARTUP_ID=bench-launch_TIME4242",
    };
    if (const char* path = std::getenv("PATH"))
        environment.push_back(fmt::format("PATH={}", path));

    std::atomic<int> received = 0;
    auto running = zelmar::platform::claim_instance(home / "run", "be.zelmar.desktop",
                                                    zelmar::platform::InstanceStart{{"first"}, "/", ""},
                                                    [&](zelmar::platform::InstanceStart) { ++received; });
    if (!running || !std::holds_alternative<zelmar::platform::FirstInstance>(*running)) {
        std::fprintf(stderr, "the instance cannot be claimed\n");
        return 1;
    }

    const std::vector<std::string> program{ZELMAR_DESKTOP_EXECUTABLE, std::string(deep_link)};
    const std::vector<std::string> client{HANDOVER_CLIENT_EXECUTABLE, std::string(deep_link)};
    // The first start registers start at login and writes the settings; a
    // second start in a user's session finds them done.
    if (run_once(program, environment) < 0 || run_once(client, environment) < 0) {
        std::fprintf(stderr, "a start did not end with 0\n");
        return 1;
    }
    std::vector<double> a, b, ratios;
    for (int i = 0; i < pairs; ++i) {
        double x = run_once(program, environment);
        double y = run_once(client, environment);
        if (x < 0 || y < 0) {
            std::fprintf(stderr, "a start did not end with 0\n");
            return 1;
        }
        a.push_back(x);
        b.push_back(y);
        ratios.push_back(x / y);
    }
    const int want = 2 * (pairs + 1);
    for (auto deadline = Clock::now() + std::chrono::seconds(5); received < want && Clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    auto show = [](const char* name, Figures f, double scale, const char* unit) {
        fmt::print("{:<34} min {:8.2f}  median {:8.2f}  max {:8.2f} {}\n", name, f.min * scale, f.median * scale,
                   f.max * scale, unit);
    };
    fmt::print("{} pairs; the running instance got {} of {} starts\n", pairs, received.load(), want);
    show("second start (exec to exit 0)", figures(a), 1000, "ms");
    show("minimal client (exec to exit 0)", figures(b), 1000, "ms");
    show("ratio, pair by pair", figures(ratios), 1, "x");
    std::get<zelmar::platform::FirstInstance>(*running).listener.reset();
    fs::remove_all(home);
    return 0;
}
