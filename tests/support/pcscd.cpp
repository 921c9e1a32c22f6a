/*
 * Finds, stops and restarts the machine's pcscd for the card tests. Whether it is up is judged by
 * a connect to its socket; which process it is comes from its pid file, checked with kill(pid, 0).
 * Stopping and starting both poll with wait_until every 10 ms until their condition holds or the
 * time runs out.
 */
#include "support/pcscd.h"

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

namespace zelmar::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* pid_path = "/run/pcscd/pcscd.pid";

bool answers()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most size minus one leaves the last byte of the zeroed address as the terminator,
    // even if the path were cut.
    std::strncpy(address.sun_path, pcscd_socket, sizeof address.sun_path - 1);
    // Only whether the connect succeeds matters; nothing is sent and the socket is closed at once.
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

pid_t running_pid()
{
    std::ifstream file(pid_path);
    pid_t pid = 0;
    // A missing or unreadable pid file, a number of zero or less, or a pid that kill cannot reach
    // all give 0.
    if (!(file >> pid) || pid <= 0 || ::kill(pid, 0) != 0)
        return 0;
    return pid;
}

template <class Predicate>
bool wait_until(std::chrono::milliseconds timeout, Predicate done)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // done is checked before the deadline, so a condition that already holds returns true even
    // with a zero timeout.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace

bool wait_for_pcscd(std::chrono::milliseconds timeout)
{
    return wait_until(timeout, answers);
}

std::string pcscd_missing()
{
    return std::string("pcscd does not answer on ") + pcscd_socket +
           ": run the tests through scripts/test.sh, which starts it";
}

bool stop_pcscd()
{
    const pid_t pid = running_pid();
    if (pid == 0 || ::kill(pid, SIGTERM) != 0)
        return false;
    // The process must first be gone, or the pid file must name another; then the socket must stop
    // taking connections, so that start_pcscd's later wait cannot be answered by the old daemon.
    return wait_until(20s, [&] { return ::kill(pid, 0) != 0 || running_pid() != pid; }) &&
           wait_until(20s, [] { return !answers(); });
}

bool start_pcscd()
{
    // In a session of its own and with its output away from the test's (CTest
    // waits for every writer of a test's output to close it), so that it
    // lives on after the test.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    posix_spawnattr_init(&attributes);
    // POSIX_SPAWN_SETSID puts the daemon in a new session.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    // posix_spawnp takes non-const argument strings, hence the writable arrays; -f keeps pcscd in
    // the foreground instead of forking away.
    char name[] = "pcscd", foreground[] = "-f";
    char* argv[] = {name, foreground, nullptr};
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, "pcscd", &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Success needs both the spawn and an answer on the socket within wait_for_pcscd's default 20
    // seconds.
    return failed == 0 && wait_for_pcscd();
}

}  // namespace zelmar::testing
