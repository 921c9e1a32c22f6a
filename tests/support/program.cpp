/*
 * Starts the program under test as a child process with a home and environment of its own, and
 * follows its end and its log. ProgramHome owns the temporary home and builds each start's
 * environment from a few of the caller's variables, the home's folders and overrides. Program
 * spawns with that environment, with stdout and stderr in files of its own folder and the home as
 * working directory, and keeps the exit status once it has reaped the child. LogTail remembers a
 * log's size when made and reports only what comes after, stopping early once the Program has
 * ended.
 */
#include "support/program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace zelmar::testing {

ProgramHome::ProgramHome()
{
    // run is XDG_RUNTIME_DIR, which must be reachable by its user alone, hence mode 0700.
    std::filesystem::create_directories(path() / "run");
    ::chmod((path() / "run").c_str(), 0700);
}

std::vector<std::string> ProgramHome::environment(const std::map<std::string, std::optional<std::string>>& extra) const
{
    std::map<std::string, std::optional<std::string>> values;
    for (const char* name : {"PATH", "DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "LANG", "UBSAN_OPTIONS"}) {
        // Only these variables are taken over, and only when set; the rest of the test's
        // environment is left out.
        if (const char* value = std::getenv(name))
            values[name] = value;
    }
    values["HOME"] = path().string();
    values["XDG_DATA_HOME"] = data().string();
    values["XDG_CONFIG_HOME"] = config().string();
    values["XDG_CACHE_HOME"] = (path() / "cache").string();
    values["XDG_RUNTIME_DIR"] = (path() / "run").string();
    // WebKitGTK under Xvfb draws only without the DMA-BUF renderer; the
    // toolkit's own allocations are not the program's leaks.
    values["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
    values["ASAN_OPTIONS"] = "detect_leaks=0";
    // No smart-card service: the machine's pcscd is the card tests' alone
    // (they give /run/pcscd/pcscd.comm, under the CTest lock "pcscd").
    values["PCSCLITE_CSOCK_NAME"] = (path() / "run" / "no-pcscd.comm").string();
    // extra comes last and so overrides anything above; a value of none leaves the variable out,
    // since unset entries are skipped below: {"DISPLAY", none} drops DISPLAY even when the caller
    // has it.
    for (auto& [name, value] : extra)
        values[name] = value;
    std::vector<std::string> out;
    // std::map keeps the names sorted, so the environment comes out in a fixed order.
    for (auto& [name, value] : values)
        if (value)
            out.push_back(name + "=" + *value);
    return out;
}

Program::Program(const ProgramHome& home, const std::filesystem::path& executable, std::vector<std::string> args,
                 std::map<std::string, std::optional<std::string>> extra)
    : m_stderr(m_output / "stderr.txt")
{
    std::vector<std::string> argv_text{executable.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    auto env_text = home.environment(extra);
    std::vector<char*> argv;
    for (auto& arg : argv_text)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : env_text)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (m_output / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, m_stderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // addchdir_np is a glibc extension; the child starts in the home folder, and stdin stays the
    // test's own.
    posix_spawn_file_actions_addchdir_np(&actions, home.path().c_str());
    // posix_spawn does not search PATH, so executable must name the file itself.
    int spawned = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The constructor does not throw: the reason is kept for error_output, and m_pid of -1 makes
    // started() false.
    if (spawned != 0) {
        m_spawn_error = fmt::format("{} could not be started: {}\n", executable.string(), std::strerror(spawned));
        m_pid = -1;
    }
}

Program::~Program()
{
    // Nothing is done when the child never started or has already been reaped; otherwise SIGTERM,
    // up to 5 s, then SIGKILL and up to another 5 s.
    if (m_pid < 0 || m_status)
        return;
    ::kill(m_pid, SIGTERM);
    if (!wait_exit(5s)) {
        ::kill(m_pid, SIGKILL);
        wait_exit(5s);
    }
}

std::optional<int> Program::wait_exit(std::chrono::milliseconds timeout)
{
    // The status is kept, because a reaped pid cannot be waited for again.
    if (m_status)
        return m_status;
    if (m_pid < 0)
        return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        // WNOHANG returns at once, so the loop checks every 20 ms until the deadline.
        pid_t got = ::waitpid(m_pid, &status, WNOHANG);
        if (got == m_pid) {
            // A death by signal maps to 128 plus the signal number, as shells report it: SIGTERM,
            // 15, gives 143.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return m_status;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

bool Program::running()
{
    // A zero timeout makes wait_exit a single check, and once it has reaped the child, running
    // stays false.
    return m_pid >= 0 && !wait_exit(0ms);
}

std::string Program::error_output() const
{
    // The spawn failure text comes first; for a program that started it is empty and only the
    // file's text remains.
    return m_spawn_error + read_file(m_stderr);
}

LogTail::LogTail(std::filesystem::path file) : m_file(std::move(file))
{
    std::error_code missing;
    // A log that does not exist yet starts at 0, so everything the next start writes counts as
    // new.
    m_start = std::filesystem::file_size(m_file, missing);
    if (missing)
        m_start = 0;
}

std::string LogTail::text() const
{
    auto whole = read_file(m_file);
    // A file that shrank below m_start gives empty text rather than an out-of-range substr.
    return m_start < whole.size() ? whole.substr(m_start) : std::string();
}

bool LogTail::wait_for(std::string_view needle, Program& program, std::chrono::milliseconds timeout) const
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Asked before the log is read, so that a program that wrote the line
        // and then ended is still found with it.
        bool ended = !program.running();
        if (text().find(needle) != std::string::npos)
            return true;
        if (ended || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
}

}  // namespace zelmar::testing
