// Runs a program and kills it (SIGKILL) at a point of its start, the moment
// its first thread comes back from a system call:
//   kill_at POINT PROGRAM [ARG...]
// POINT: tmpfile:TEXT (an open that made a file without a name, O_TMPFILE,
// in a folder whose path holds TEXT), open:TEXT (an open of a path that holds
// TEXT), sendfile (a copy between files). The other threads run untraced. Exits with 0 once the program is
// killed there and gone, with 3 when it ended without reaching the point
// (what it became is on standard error), with 2 when it cannot be run.

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

struct Point {
    enum class Kind { Tmpfile, Sendfile, Open } kind;
    std::string text;
};

bool parse_point(std::string_view spec, Point& point)
{
    const auto colon = spec.find(':');
    const auto kind = spec.substr(0, colon);
    const auto text = colon == std::string_view::npos ? std::string_view() : spec.substr(colon + 1);
    if (kind == "sendfile" && colon == std::string_view::npos)
        point = {Point::Kind::Sendfile, {}};
    else if (kind == "tmpfile" && !text.empty())
        point = {Point::Kind::Tmpfile, std::string(text)};
    else if (kind == "open" && !text.empty())
        point = {Point::Kind::Open, std::string(text)};
    else
        return false;
    return true;
}

// The text at `address` in the traced process, up to its NUL (at most a path's length).
std::string text_of(pid_t pid, std::uint64_t address)
{
    char buffer[4096];
    iovec local{buffer, sizeof buffer};
    iovec remote{reinterpret_cast<void*>(address), sizeof buffer};
    ssize_t got = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    // A read that crosses into an unmapped page: the path ends before it.
    if (got < 0) {
        const auto to_page_end = 4096 - (address % 4096);
        remote.iov_len = local.iov_len = to_page_end;
        got = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    }
    if (got <= 0)
        return {};
    return std::string(buffer, ::strnlen(buffer, static_cast<std::size_t>(got)));
}

// Whether the system call that `entry` describes, come back with `result`, is the point.
bool reached(pid_t pid, const Point& point, const __ptrace_syscall_info& entry, std::int64_t result)
{
    if (result < 0)
        return false;
    const auto number = entry.entry.nr;
    switch (point.kind) {
    case Point::Kind::Sendfile:
        return number == SYS_sendfile;
    case Point::Kind::Tmpfile:
        return number == SYS_openat && (entry.entry.args[2] & __O_TMPFILE) == __O_TMPFILE &&
               text_of(pid, entry.entry.args[1]).find(point.text) != std::string::npos;
    case Point::Kind::Open:
        return number == SYS_openat && (entry.entry.args[2] & __O_TMPFILE) != __O_TMPFILE &&
               text_of(pid, entry.entry.args[1]).find(point.text) != std::string::npos;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    Point point;
    if (argc < 3 || !parse_point(argv[1], point)) {
        std::fprintf(stderr, "usage: kill_at tmpfile:TEXT|open:TEXT|sendfile PROGRAM [ARG...]\n");
        return 2;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::fprintf(stderr, "kill_at: fork: %s\n", std::strerror(errno));
        return 2;
    }
    if (pid == 0) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::raise(SIGSTOP);
        ::execv(argv[2], argv + 2);
        std::fprintf(stderr, "kill_at: %s: %s\n", argv[2], std::strerror(errno));
        std::_Exit(2);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
        std::fprintf(stderr, "kill_at: the program did not stop for tracing\n");
        return 2;
    }
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    __ptrace_syscall_info entry{};
    int signal = 0;
    for (;;) {
        if (::ptrace(PTRACE_SYSCALL, pid, nullptr, signal) != 0) {
            std::fprintf(stderr, "kill_at: ptrace: %s\n", std::strerror(errno));
            return 2;
        }
        signal = 0;
        if (::waitpid(pid, &status, 0) != pid)
            return 2;
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            std::fprintf(stderr, "kill_at: the program ended (%s %d) before the point %s\n",
                         WIFEXITED(status) ? "exit" : "signal", WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status),
                         argv[1]);
            return 3;
        }
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            // A signal for the program (but the stop that began the trace):
            // handed on.
            signal = WSTOPSIG(status) == SIGSTOP || WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info{};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0)
            continue;
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            entry = info;
            continue;
        }
        if (info.op != PTRACE_SYSCALL_INFO_EXIT || entry.op != PTRACE_SYSCALL_INFO_ENTRY)
            continue;
        const bool at_point = reached(pid, point, entry, info.exit.rval);
        entry.op = 0;
        if (!at_point)
            continue;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) == pid && !WIFEXITED(status) && !WIFSIGNALED(status)) {
        }
        std::fprintf(stderr, "kill_at: killed at %s\n", argv[1]);
        return 0;
    }
}
