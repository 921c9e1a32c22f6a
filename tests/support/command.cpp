/*
 * Runs a program to its end with its standard output and standard error sent into one pipe. It
 * copies the arguments so c_strings can hand out writable pointers into strings it owns, spawns
 * through PATH, reads the pipe to end of file and only then reaps the child.
 */
#include "support/command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace zelmar::testing {

std::vector<char*> c_strings(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (auto& text : texts)
        pointers.push_back(text.data());
    // The closing null marks the end of argv for exec and spawn; for empty texts the list holds
    // only that null.
    pointers.push_back(nullptr);
    return pointers;
}

std::optional<CommandOutcome> run_command(const std::vector<std::string>& arguments, std::string& failure)
{
    std::vector<std::string> owned = arguments;
    std::vector<char*> argv = c_strings(owned);
    if (owned.empty()) {
        failure = "no program to run";
        return std::nullopt;
    }

    int output[2];
    // O_CLOEXEC keeps the pipe out of other children, while the dup2 copies on fds 1 and 2 drop
    // the flag, so this child keeps them.
    if (::pipe2(output, O_CLOEXEC) != 0) {
        failure = fmt::format("{}: no pipe", owned[0]);
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, output[1], 2);
    pid_t child = 0;
    int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent's write end must be closed, or read would never see end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    CommandOutcome outcome;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(output[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        outcome.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(output[0]);
    // Checked after the drain: when the spawn failed, no child holds the write end, so the loop
    // ends at once.
    if (spawned != 0) {
        failure = fmt::format("{} could not be started: {}", owned[0], std::strerror(spawned));
        return std::nullopt;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // For example, a child ended by signal 15 gives 143.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

}  // namespace zelmar::testing
