#include "support/keyring.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace zelmar::testing {

std::optional<std::string> keyring_secret(std::string_view service, std::string_view account)
{
    std::vector<std::string> arguments{"secret-tool", "lookup", "service", std::string(service), "account",
                                       std::string(account)};
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0)
        throw std::runtime_error("secret-tool: no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, output[1], 2);
    pid_t child = 0;
    int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(output[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(output[0]);
    if (spawned != 0)
        throw std::runtime_error(fmt::format("secret-tool could not be started: {}", std::strerror(spawned)));
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Found: the secret as it is (secret-tool adds a line end on a terminal only).
    // Not found: status 1 and nothing said; any message is a failed lookup.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return text;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 1 && text.empty())
        return std::nullopt;
    throw std::runtime_error(fmt::format("secret-tool lookup failed: {}", text));
}

}  // namespace zelmar::testing
