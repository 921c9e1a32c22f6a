/*
 * Printing helpers for tests. PrinterSink listens on a kernel-chosen loopback port and runs a
 * background thread that stores the bytes of each connection as one job. A self-pipe that every
 * poll also watches stops that thread. CupsServer lays out a private CUPS folder tree, writes its
 * two configuration files and starts /usr/sbin/cupsd in the foreground. It counts the server as
 * ready once a TCP connect succeeds, and tries a new port when cupsd exits early. Queues are added
 * with lpadmin, and child output lands in files under the folder's log directory for log() and
 * error messages.
 */
#include "support/cups_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

extern char** environ;

namespace zelmar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A port that nothing listens on right now.
std::uint16_t free_port()
{
    // Binding to port 0 lets the kernel choose, and getsockname reports the choice; the socket is
    // closed before returning, so the port is only free, not reserved.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("no free loopback port");
    ::close(fd);
    return ntohs(address.sin_port);
}

// A successful connect means something listens on the port; a failed socket also gives false,
// since connect on -1 fails.
bool accepts_connections(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

pid_t spawn(const std::vector<std::string>& args, const fs::path& output)
{
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both streams of the child append to `output`: fd 1 is opened on the file first, then fd 2 is
    // copied from it. O_APPEND keeps earlier runs' output, such as cupsd's failed attempts on
    // other ports.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Only a failed spawn throws; the caller still has to reap the returned pid.
    if (spawned != 0)
        throw std::runtime_error(fmt::format("{} could not be started: {}", args[0], std::strerror(spawned)));
    return pid;
}

int wait_exit(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal gives -1, so callers testing for 0 treat it as failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

PrinterSink::PrinterSink()
{
    m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    // The wake pipe is made here, before the thread starts, because accept_loop polls it from its
    // first pass.
    if (m_listen_fd < 0 || ::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listen_fd, 16) != 0 ||
        ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ::pipe2(m_wake_fd, O_CLOEXEC) != 0)
        throw std::runtime_error("the printer sink cannot listen");
    m_port = ntohs(address.sin_port);
    // Started last, once every descriptor the loop uses is open.
    m_thread = std::thread([this] { accept_loop(); });
}

// The wake byte is never read, so the pipe stays readable and both polls in accept_loop see it,
// whether the thread waits for a connection or is inside a job. The descriptors are closed only
// after join, when the thread no longer uses them.
PrinterSink::~PrinterSink()
{
    (void)!::write(m_wake_fd[1], "x", 1);
    m_thread.join();
    ::close(m_listen_fd);
    ::close(m_wake_fd[0]);
    ::close(m_wake_fd[1]);
}

std::string PrinterSink::device_uri() const
{
    return fmt::format("socket://127.0.0.1:{}", m_port);
}

void PrinterSink::accept_loop()
{
    // One connection at a time, as a printer takes one job at a time.
    for (;;) {
        pollfd fds[2] = {{m_listen_fd, POLLIN, 0}, {m_wake_fd[0], POLLIN, 0}};
        // A failed poll, such as one cut short by a signal, is simply retried.
        if (::poll(fds, 2, -1) < 0)
            continue;
        // Stop is checked before accept, so a pending connection is left unaccepted once the wake
        // byte is there.
        if (fds[1].revents != 0)
            return;
        const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::string job;
        char buffer[65536];
        for (;;) {
            pollfd pair[2] = {{fd, POLLIN, 0}, {m_wake_fd[0], POLLIN, 0}};
            ::poll(pair, 2, -1);
            // On stop, a job still being received is dropped rather than stored.
            if (pair[1].revents != 0) {
                ::close(fd);
                return;
            }
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            // End of file means the sender closed and the job is whole; a read error also ends the
            // job and keeps what arrived.
            if (got <= 0)
                break;
            job.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fd);
        // Stored under the mutex and announced to wait_for_jobs, whose callers get copies.
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
        m_changed.notify_all();
    }
}

std::optional<std::vector<std::string>> PrinterSink::wait_for_jobs(std::size_t count,
                                                                   std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    // The predicate is checked before the first wait, so jobs already received count and a count
    // of 0 returns at once. The result holds every job so far, which may be more than count.
    if (!m_changed.wait_for(lock, timeout, [&] { return m_jobs.size() >= count; }))
        return std::nullopt;
    return m_jobs;
}

std::vector<std::string> PrinterSink::jobs() const
{
    std::lock_guard lock(m_mutex);
    return m_jobs;
}

CupsServer::CupsServer()
{
    const fs::path root = m_folder.path();
    // The backends run as "lp", which must reach the spool and the temporary folder.
    ::chmod(root.c_str(), 0755);
    for (const char* folder : {"conf", "spool", "state", "cache", "log"}) {
        fs::create_directories(root / folder);
        ::chmod((root / folder).c_str(), 0755);
    }
    // The temporary folder is world-writable with the sticky bit (01777), like /tmp, so the
    // backends can create files in it.
    fs::create_directories(root / "tmp");
    ::chmod((root / "tmp").c_str(), 01777);
    // Written once for all attempts; {0} puts the folder's root into every path, so spool, state,
    // cache, logs and temporary files all stay inside it.
    write_file(root / "conf" / "cups-files.conf",
               fmt::format("ServerRoot {0}/conf\nRequestRoot {0}/spool\nTempDir {0}/tmp\nStateDir {0}/state\n"
                           "CacheDir {0}/cache\nAccessLog {0}/log/access_log\nErrorLog {0}/log/error_log\n"
                           "PageLog {0}/log/page_log\nDataDir /usr/share/cups\nServerBin /usr/lib/cups\n"
                           "Sandboxing Relaxed\n",
                           root.string()));
    // A port can be taken between the probe and cupsd's bind; try another then.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each attempt probes a new port; after five failures the exception carries cupsd's
        // accumulated output and error log.
        if (start_on(free_port()))
            return;
    }
    throw std::runtime_error("cupsd did not start:\n" + log());
}

bool CupsServer::start_on(std::uint16_t port)
{
    const fs::path root = m_folder.path();
    // Anyone on loopback may do anything: no password prompts in a test.
    write_file(root / "conf" / "cupsd.conf",
               fmt::format("Listen 127.0.0.1:{}\nLogLevel info\nBrowsing No\nDefaultAuthType None\n"
                           "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                           "<Policy default>\n  <Limit All>\n    Order allow,deny\n    Allow all\n  </Limit>\n"
                           "</Policy>\n",
                           port));
    // -f keeps cupsd in the foreground, so m_pid is cupsd itself and can be signalled and waited
    // on. -c and -s point it at the two files written here, and cupsd.conf is rewritten for each
    // port tried.
    m_pid = spawn({"/usr/sbin/cupsd", "-f", "-c", (root / "conf" / "cupsd.conf").string(), "-s",
                   (root / "conf" / "cups-files.conf").string()},
                  root / "log" / "cupsd.out");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        // The port is recorded only once a connect to it succeeds.
        if (accepts_connections(port)) {
            m_port = port;
            return true;
        }
        int status = 0;
        // cupsd has exited, for example because the port was taken; it is already reaped, so m_pid
        // is cleared and the constructor may try another port.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    // No answer within 60 seconds: stop kills and reaps cupsd before this port is given up.
    stop();
    return false;
}

CupsServer::~CupsServer()
{
    stop();
}

void CupsServer::stop()
{
    // Does nothing once cupsd is stopped or never started, so the destructor after an explicit
    // stop() is harmless.
    if (m_pid < 0)
        return;
    ::kill(m_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int status = 0;
    // Polls every 20 ms; a waitpid error also ends the loop, as reaping the child does.
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    m_pid = -1;
}

std::string CupsServer::server() const
{
    return fmt::format("127.0.0.1:{}", m_port);
}

void CupsServer::add_raw_queue(const std::string& name, const std::string& device_uri)
{
    const fs::path output = m_folder.path() / "log" / "lpadmin.out";
    // -E enables the queue, -m raw passes jobs to device_uri unchanged and -h sends the request to
    // this server.
    const pid_t pid = spawn({"lpadmin", "-h", server(), "-p", name, "-E", "-v", device_uri, "-m", "raw"}, output);
    // Any nonzero exit, including death by a signal, throws with lpadmin.out, which also holds
    // earlier lpadmin runs because the file is appended to.
    if (wait_exit(pid) != 0)
        throw std::runtime_error("lpadmin failed: " + read_file(output));
}

std::string CupsServer::log() const
{
    // cupsd's own standard output and error come first, then the ErrorLog named in
    // cups-files.conf.
    return read_file(m_folder.path() / "log" / "cupsd.out") + read_file(m_folder.path() / "log" / "error_log");
}

}  // namespace zelmar::testing
