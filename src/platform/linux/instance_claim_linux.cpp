/*
 * Keeps one running instance per folder and name. claim_instance holds an exclusive flock on
 * <name>.lock and tries to connect to <name>.sock. If an instance listens there, it sends this
 * start's argv, working folder and activation token, then waits for a one-byte answer. Otherwise
 * it replaces any leftover socket file, binds and listens itself, and returns a Listener whose
 * thread accepts later starts from the same user, parses each length-prefixed message with
 * MessageReader, answers it and passes it on. release() stops that thread and returns everything
 * listen_again needs to start a new Listener.
 */
#include "platform/instance_claim.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/unique_fd.h"
#include "base/log.h"

namespace zelmar::platform {
namespace {

constexpr std::string_view log_target = "zelmar_desktop::single_instance";
constexpr std::uint32_t magic = 0x5a534932;  // "ZSI2"
constexpr int answer_timeout_ms = 5000;
// How long a later start has to send its whole message.
constexpr std::chrono::seconds message_time{1};

Result<sockaddr_un> socket_address(const std::filesystem::path& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // The path and its terminating NUL must fit in sun_path, so the memcpy below copies size()+1
    // bytes.
    if (text.size() >= sizeof(address.sun_path))
        return fail(fmt::format("the instance socket path is too long: {}", text));
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Appends the four bytes in host byte order; both ends share one machine over AF_UNIX, and
// MessageReader::u32 reads them back the same way with memcpy.
void put_u32(std::string& out, std::uint32_t value)
{
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Layout: magic, argument count, each argument as length then bytes, then cwd and activation token
// the same way. For argv {"a","bc"}, cwd "/" and no token that is 4+4+5+6+5+4 = 28 bytes.
std::string encode(const InstanceStart& start)
{
    std::string out;
    put_u32(out, magic);
    put_u32(out, static_cast<std::uint32_t>(start.argv.size()));
    for (auto& arg : start.argv) {
        put_u32(out, static_cast<std::uint32_t>(arg.size()));
        out += arg;
    }
    put_u32(out, static_cast<std::uint32_t>(start.cwd.size()));
    out += start.cwd;
    put_u32(out, static_cast<std::uint32_t>(start.activation_token.size()));
    out += start.activation_token;
    return out;
}

// Reads exactly size bytes, waiting at most timeout_ms for each piece.
Status read_exact(int fd, char* into, std::size_t size, int timeout_ms)
{
    std::size_t got = 0;
    while (got < size) {
        pollfd waiting{fd, POLLIN, 0};
        int ready = ::poll(&waiting, 1, timeout_ms);
        // An interrupted poll is retried with the full timeout again.
        if (ready < 0 && errno == EINTR)
            continue;
        // Zero is a timeout; errors other than EINTR end here too.
        if (ready <= 0)
            return fail("the peer did not send in time");
        ssize_t n = ::read(fd, into + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        // A read of zero is end of file: the peer closed before size bytes came.
        if (n <= 0)
            return fail("the peer closed the connection");
        got += static_cast<std::size_t>(n);
    }
    return ok();
}

// Reads a later start's message from the bytes received so far: the start,
// none while the message is not complete, or the error that makes it none.
class MessageReader {
public:
    explicit MessageReader(std::string_view bytes) : m_rest(bytes) {}

    Result<std::optional<InstanceStart>> read()
    {
        // Every step returns nullopt as soon as the bytes run out, so the same growing buffer is
        // parsed again from its start after each read; only a wrong magic or a size over the
        // limits fails.
        auto first = TRY(u32());
        if (!first)
            return std::nullopt;
        if (*first != magic)
            return fail("not an instance message");
        // One budget covers all arguments, cwd and token together, the same sum
        // within_the_listeners_limits checks before sending.
        std::size_t budget = max_handed_bytes;
        auto count = TRY(u32());
        if (!count)
            return std::nullopt;
        // The count is checked before any argument is read, so an oversized count is refused
        // without parsing the arguments.
        if (*count > max_handed_arguments)
            return fail("the message is too large");
        InstanceStart start;
        for (std::uint32_t i = 0; i < *count; ++i) {
            auto arg = TRY(text(budget));
            if (!arg)
                return std::nullopt;
            start.argv.push_back(std::move(*arg));
        }
        // cwd, then activation token, in the order encode writes them.
        for (std::string* field : {&start.cwd, &start.activation_token}) {
            auto value = TRY(text(budget));
            if (!value)
                return std::nullopt;
            *field = std::move(*value);
        }
        return start;
    }

private:
    Result<std::optional<std::uint32_t>> u32()
    {
        std::uint32_t value = 0;
        // Too few bytes is not an error: the rest may still be on its way.
        if (m_rest.size() < sizeof value)
            return std::nullopt;
        std::memcpy(&value, m_rest.data(), sizeof value);
        m_rest.remove_prefix(sizeof value);
        return value;
    }

    Result<std::optional<std::string>> text(std::size_t& budget)
    {
        auto size = TRY(u32());
        if (!size)
            return std::nullopt;
        // The size is charged against the budget before the bytes are checked, so an oversized
        // length fails at once instead of waiting for data that would be refused anyway.
        if (*size > budget)
            return fail("the message is too large");
        budget -= *size;
        if (m_rest.size() < *size)
            return std::nullopt;
        std::string value(m_rest.substr(0, *size));
        m_rest.remove_prefix(*size);
        return value;
    }

    std::string_view m_rest;
};

// send() rather than write(): a peer that hung up must not kill this
// process with SIGPIPE.
Status send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(errno_text(errno));
        // A partial send drops what went out and loops for the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

bool peer_is_us(int fd)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // SO_PEERCRED gives the credentials of the process at the other end; a failed getsockopt
    // counts as another user.
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.uid == ::geteuid();
}

class Listener final : public InstanceListener {
public:
    // The handler is moved into the thread, which also holds `this`; the destructor's stop() joins
    // it before any member goes.
    Listener(UniqueFd socket, std::filesystem::path path, ino_t inode, LaterStartHandler handler)
        : m_socket(std::move(socket)), m_path(std::move(path)), m_inode(inode), m_wake(::eventfd(0, EFD_CLOEXEC))
    {
        m_thread = std::thread([this, handler = std::move(handler)] { serve(handler); });
    }

    ~Listener() override
    {
        stop();
        // After release() the descriptor has moved out and the socket file belongs to whoever
        // listens again, so it is left in place.
        if (!m_socket)
            return;  // released
        // Only our own socket: a later instance may have replaced it.
        struct stat info {};
        // The inode recorded at bind tells our socket file apart from one a later instance bound
        // after unlinking ours.
        if (::lstat(m_path.c_str(), &info) == 0 && info.st_ino == m_inode)
            ::unlink(m_path.c_str());
    }

    ReleasedClaim release() override
    {
        // Set before the wake so the thread takes it as a hand-over: it stops accepting but
        // finishes the clients it holds, instead of returning at once.
        m_releasing = true;
        stop();
        // The thread has ended: what it kept is complete.
        return ReleasedClaim{.socket = m_socket.release(),
                             .path = m_path.string(),
                             .inode = static_cast<std::uint64_t>(m_inode),
                             .waiting = std::move(m_kept)};
    }

private:
    // A later start whose message is on its way.
    struct Client {
        UniqueFd fd;
        std::string received;
        std::chrono::steady_clock::time_point deadline;
    };

    // Every client is read as its bytes come, beside the others, and one that
    // has not sent its whole message a second after it connected is dropped:
    // a slow or stuck client never keeps a second start from being served.
    void serve(const LaterStartHandler& handler)
    {
        std::vector<Client> clients;
        // Until release(): then the clients accepted are read to their end,
        // and the next ones wait on the socket for the next listener.
        bool accepting = true;
        for (;;) {
            if (!accepting && clients.empty())
                return;
            // poll() passes over a negative descriptor.
            std::vector<pollfd> waiting{{accepting ? m_socket.get() : -1, POLLIN, 0},
                                        {accepting ? m_wake.get() : -1, POLLIN, 0}};
            for (const auto& client : clients)
                waiting.push_back({client.fd.get(), POLLIN, 0});
            // The timeout is the nearest client deadline, floored at zero, or -1 (no limit) with
            // no clients; deadlines 300 ms and 800 ms away give 300.
            int timeout = -1;
            const auto now = std::chrono::steady_clock::now();
            for (const auto& client : clients) {
                // Rounded up so a deadline 0.4 ms away gives 1 ms rather than 0, which would make
                // poll return before the deadline passes.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(client.deadline - now).count();
                timeout = timeout < 0 ? static_cast<int>(std::max<long long>(left, 0))
                                      : std::min(timeout, static_cast<int>(std::max<long long>(left, 0)));
            }
            int ready = ::poll(waiting.data(), waiting.size(), timeout);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                log::error(log_target, "instance listener stopped: {}", errno_text(errno));
                return;
            }
            if (waiting[1].revents) {
                // A wake without release() comes from the destructor: the thread ends and clients
                // still mid-message are dropped with it.
                if (!m_releasing)
                    return;
                // From here the listening socket and the eventfd are left out of later polls.
                accepting = false;
            }
            // The clients first, by index into waiting: accepting adds to them.
            std::vector<Client> still;
            for (std::size_t i = 0; i < clients.size(); ++i) {
                auto& client = clients[i];
                // Client i sits at i + 2 in waiting, after the socket and the eventfd.
                if (waiting[i + 2].revents && !read_from(client, handler))
                    continue;
                // Deadlines are checked each round for every client, including those that sent
                // nothing, so a silent client is dropped once its second passes.
                if (std::chrono::steady_clock::now() >= client.deadline) {
                    log::warn(log_target, "a later start was not read: it did not send its message in time");
                    continue;
                }
                still.push_back(std::move(client));
            }
            clients = std::move(still);
            // At most one connection is accepted per round; others wait in the listen backlog
            // until the next poll.
            if (accepting && (waiting[0].revents & POLLIN))
                accept_one(clients);
        }
    }

    void accept_one(std::vector<Client>& clients)
    {
        // Non-blocking so read_from can drain a client until EAGAIN without stalling the others; a
        // failed accept is ignored.
        UniqueFd peer(::accept4(m_socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!peer)
            return;
        if (!peer_is_us(peer.get())) {
            log::warn(log_target, "a start of another user was refused");
            return;
        }
        // The client has message_time, one second from now, to send its whole message.
        clients.push_back(Client{std::move(peer), {}, std::chrono::steady_clock::now() + message_time});
    }

    // Reads what the client sent; false when it is done with (served, or
    // dropped for a fault).
    bool read_from(Client& client, const LaterStartHandler& handler)
    {
        char buffer[65536];
        bool closed = false;
        for (;;) {
            ssize_t n = ::read(client.fd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            // EAGAIN means everything sent so far has been read; parsing follows.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (n <= 0) {
                closed = true;
                break;
            }
            client.received.append(buffer, static_cast<std::size_t>(n));
            // Reading stops once the buffer passes the byte budget plus a 64 KiB margin, so one
            // client cannot grow it further in this round.
            if (client.received.size() > max_handed_bytes + 64 * 1024)
                break;
        }
        // Parsed from the start of all bytes received so far.
        auto start = MessageReader(client.received).read();
        if (!start) {
            log::warn(log_target, "a later start was not read: {}", start.error().text);
            return false;
        }
        if (!*start) {
            if (closed)
                log::warn(log_target, "a later start was not read: the peer closed the connection");
            // An incomplete message keeps the client only while its connection is open.
            return !closed;  // more to come, unless it went
        }
        // The answer is the byte 1 that hand_over waits for; it goes before the handler runs, so
        // the later start does not wait on the handler.
        if (!send_all(client.fd.get(), std::string_view("\x01", 1)))
            log::info(log_target, "a later start left before its answer");
        client.fd.reset();
        if (handler)
            handler(std::move(**start));
        else
            m_kept.push_back(std::move(**start));
        return false;
    }

    void stop()
    {
        // After the first join the thread is no longer joinable, so release() followed by the
        // destructor stops it only once.
        if (!m_thread.joinable())
            return;
        std::uint64_t one = 1;
        // A write to the eventfd makes it readable, which wakes the thread's poll.
        if (m_wake && ::write(m_wake.get(), &one, sizeof one) < 0)
            log::warn(log_target, "instance listener not woken: {}", errno_text(errno));
        m_thread.join();
    }

    UniqueFd m_socket;
    std::filesystem::path m_path;
    // Inode of the socket file at bind time, checked before unlinking it.
    ino_t m_inode;
    UniqueFd m_wake;
    // Atomic because release() sets it on its own thread while serve reads it on the listener's.
    std::atomic<bool> m_releasing = false;
    // The later starts read without a handler, for release(); the thread's alone while it runs.
    std::vector<InstanceStart> m_kept;
    std::thread m_thread;
};

// The listener's own limits (MessageReader), so that a start it would drop
// unread is refused here with its reason, not taken for an instance that
// does not answer.
Status within_the_listeners_limits(const InstanceStart& ours)
{
    if (ours.argv.size() > max_handed_arguments)
        return fail(fmt::format("this start has {} arguments; the running instance takes at most {}", ours.argv.size(),
                                max_handed_arguments));
    // Counts only payload bytes, as MessageReader's budget does: argv {"app","x"}, cwd "/home" and
    // no token give 3+1+5 = 9.
    std::size_t bytes = ours.cwd.size() + ours.activation_token.size();
    for (const auto& arg : ours.argv)
        bytes += arg.size();
    if (bytes > max_handed_bytes)
        return fail(fmt::format("this start's arguments, working folder and activation token are {} bytes; the running "
                                "instance takes at most {}",
                                bytes, max_handed_bytes));
    return ok();
}

Status hand_over(int fd, const InstanceStart& ours)
{
    // The owner is checked before anything is sent, so no start is handed to another user's
    // socket.
    if (!peer_is_us(fd))
        return fail("the running instance belongs to another user");
    TRY_STATUS(within_the_listeners_limits(ours));
    TRY_STATUS(send_all(fd, encode(ours)));
    char ack = 0;
    // Waits up to answer_timeout_ms for the single byte 1; another byte, a close or silence counts
    // as no answer.
    if (!read_exact(fd, &ack, 1, answer_timeout_ms) || ack != 1)
        return fail("the running instance did not answer");
    return ok();
}

}  // namespace

// Returns HandedOver when a running instance took this start, otherwise FirstInstance holding a
// Listener already serving the socket.
Result<InstanceClaim> claim_instance(const std::filesystem::path& folder, std::string_view name,
                                     const InstanceStart& ours, LaterStartHandler on_later_start)
{
    auto socket_path = folder / fmt::format("{}.sock", name);
    auto lock_path = folder / fmt::format("{}.lock", name);
    auto address = TRY(socket_address(socket_path));

    // O_NOFOLLOW refuses a symbolic link at the lock path.
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock)
        return fail(fmt::format("the instance lock {} cannot be opened: {}", lock_path.native(), errno_text(errno)));
    // flock blocks until another claimer closes its lock; EINTR retries.
    while (::flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR)
            return fail(fmt::format("the instance lock {} cannot be taken: {}", lock_path.native(), errno_text(errno)));
    // From here to the end of this call no other start of this name runs the
    // same steps; the lock is released when `lock` closes.

    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client)
        return fail(fmt::format("no socket: {}", errno_text(errno)));
    // A successful connect means an instance is listening, so this start is handed over instead of
    // claiming.
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        TRY_STATUS(hand_over(client.get(), ours));
        return InstanceClaim(HandedOver{});
    }
    // ECONNREFUSED is a socket file with no listener and ENOENT no file; any other error fails
    // without touching the file.
    if (errno != ECONNREFUSED && errno != ENOENT)
        return fail(fmt::format("the instance socket {} cannot be reached: {}", socket_path.native(), errno_text(errno)));
    client.reset();

    // No one listens: a socket file left by an instance that ended without
    // removing it is replaced.
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT)
        return fail(fmt::format("the stale instance socket {} cannot be removed: {}", socket_path.native(),
                                errno_text(errno)));
    UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!server)
        return fail(fmt::format("no socket: {}", errno_text(errno)));
    if (::bind(server.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return fail(fmt::format("the instance socket {} cannot be made: {}", socket_path.native(), errno_text(errno)));
    ::chmod(socket_path.c_str(), 0600);
    if (::listen(server.get(), 16) != 0)
        return fail(fmt::format("the instance socket {} cannot listen: {}", socket_path.native(), errno_text(errno)));
    // The inode is recorded so the Listener's destructor unlinks only this socket file.
    struct stat info {};
    ::lstat(socket_path.c_str(), &info);
    return InstanceClaim(FirstInstance{
        std::make_unique<Listener>(std::move(server), socket_path, info.st_ino, std::move(on_later_start))});
}

std::unique_ptr<InstanceListener> listen_again(ReleasedClaim claim, LaterStartHandler on_later_start)
{
    // Takes back the descriptor from release(); path and inode keep the destructor's unlink check
    // working for the new Listener.
    return std::make_unique<Listener>(UniqueFd(claim.socket), std::move(claim.path), static_cast<ino_t>(claim.inode),
                                      std::move(on_later_start));
}

InstanceStart current_start()
{
    InstanceStart start;
    // /proc/self/cmdline separates arguments by NUL and ends with one, so the loop stops on the
    // empty rest after it; a last piece without a NUL is still taken.
    if (auto cmdline = read_whole_file("/proc/self/cmdline")) {
        std::string_view rest = *cmdline;
        while (!rest.empty()) {
            auto end = rest.find('\0');
            start.argv.emplace_back(rest.substr(0, end));
            if (end == std::string_view::npos)
                break;
            rest.remove_prefix(end + 1);
        }
    }
    // A folder path longer than 4096 bytes makes getcwd fail, leaving cwd empty.
    std::string cwd(4096, '\0');
    if (::getcwd(cwd.data(), cwd.size()))
        start.cwd = cwd.c_str();
    // XDG_ACTIVATION_TOKEN first, DESKTOP_STARTUP_ID as fallback; an empty value counts as unset.
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        const char* token = std::getenv(name);
        if (token && *token) {
            start.activation_token = token;
            break;
        }
    }
    return start;
}

}  // namespace zelmar::platform
