#include "support/recording_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>

#include <fmt/format.h>

#include "base/base64.h"

namespace zelmar::testing {

namespace {

bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error rather than raise SIGPIPE.
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        // A short send leaves the rest for the next round; zero, or an error other than
        // interruption, gives false.
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Some bytes appended to `into`, or false at the end or on an error.
bool read_some(int fd, std::string& into)
{
    char buffer[16384];
    for (;;) {
        // One read of up to 16 KiB; 0 means the peer has ended its side.
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        into.append(buffer, static_cast<std::size_t>(got));
        return true;
    }
}

// Headers that concern the hop to the proxy alone, which are not passed on.
bool is_hop_header(std::string_view name)
{
    // Names are compared as they are, so they must come in lower case to match.
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
           name == "proxy-authorization" || name == "te" || name == "upgrade";
}

// Carries bytes both ways until either side ends.
void carry(int a, int b)
{
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
        // poll waits with no time-out until either side has data or hangs up; a hang-up then reads
        // as end of file, which ends the carry.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents)
                continue;
            std::string bytes;
            // What one side sent goes whole to the other before the next poll.
            if (!read_some(fds[i].fd, bytes) || !write_all(fds[1 - i].fd, bytes))
                return;
        }
    }
}

// An answer with "Connection: close" in place of what its head said of the
// connection: the client's connection ends with this one answer.
std::string closing(const std::string& answer)
{
    // Without the blank line that ends a head, the answer passes unchanged.
    const auto end = answer.find("\r\n\r\n");
    if (end == std::string::npos)
        return answer;
    std::string out;
    std::size_t start = 0;
    // Walks the head one CRLF line at a time, the first being the status line, kept as it is:
    // "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nhi" becomes "HTTP/1.1
    // 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi".
    for (bool status_line = true; start < end; status_line = false) {
        // The minimum with end keeps the last header line inside the head.
        const auto next = std::min(answer.find("\r\n", start), end);
        const std::string_view line(answer.data() + start, next - start);
        // A line without a colon takes the whole line as its name.
        std::string name(line.substr(0, line.find(':')));
        std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (status_line || !is_hop_header(name))
            out += fmt::format("{}\r\n", line);
        start = next + 2;
    }
    return out + "Connection: close\r\n\r\n" + answer.substr(end + 4);
}

HttpResponse refused(int status)
{
    HttpResponse response = HttpResponse::text("", status);
    // With the headers cleared, the answer carries only its status and what the caller adds.
    response.headers.clear();
    return response;
}

}  // namespace

RecordingProxy::RecordingProxy()
{
    m_server.fallback([this](const HttpRequest& request) { return answer(request); });
}

RecordingProxy::~RecordingProxy()
{
    // The requests passed on and the tunnels end, so that the server's own
    // end finds no handler waiting on another server.
    std::lock_guard lock(m_mutex);
    // Once m_stopping is set under the lock, connect_to opens no new upstream; shutting the listed
    // ones down ends any carry or read waiting on them.
    m_stopping = true;
    for (int fd : m_upstream_fds)
        ::shutdown(fd, SHUT_RDWR);
}

void RecordingProxy::require_credentials(std::string user, std::string password)
{
    std::lock_guard lock(m_mutex);
    // User "u" and password "p" give "Basic " plus the base64 of "u:p", that is "Basic dTpw".
    m_credentials = "Basic " + base64::encode(user + ":" + password);
}

std::vector<std::string> RecordingProxy::asked() const
{
    std::vector<std::string> asked;
    for (const auto& request : requests())
        asked.push_back(request.method + " " + request.target);
    return asked;
}

void RecordingProxy::name_in_desktop_settings(const std::filesystem::path& config_home, std::string_view mode,
                                              const std::vector<std::string>& ignore_hosts) const
{
    std::string ignored;
    for (const auto& host : ignore_hosts)
        ignored += fmt::format("{}'{}'", ignored.empty() ? "" : ", ", host);
    const auto folder = config_home / "glib-2.0" / "settings";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "keyfile") << fmt::format("[system/proxy]\nmode='{}'\nignore-hosts=[{}]\n\n"
                                                     "[system/proxy/http]\nhost='127.0.0.1'\nport={}\n\n"
                                                     "[system/proxy/https]\nhost='127.0.0.1'\nport={}\n",
                                                     mode, ignored, port(), port());
}

std::map<std::string, std::optional<std::string>> RecordingProxy::desktop_settings_environment()
{
    // GIO picks its GNOME proxy resolver on a GNOME desktop.
    return {{"XDG_CURRENT_DESKTOP", "GNOME"}, {"GSETTINGS_BACKEND", "keyfile"}};
}

HttpResponse RecordingProxy::answer(const HttpRequest& request)
{
    {
        std::lock_guard lock(m_mutex);
        // The credentials are read under the lock, as require_credentials may set them from
        // another thread; with none set, every request passes.
        if (m_credentials && request.header("proxy-authorization") != m_credentials)
            return refused(407).with_header("Proxy-Authenticate", "Basic realm=\"test\"");
    }
    return request.method == "CONNECT" ? tunnel(request) : pass_on(request);
}

int RecordingProxy::connect_to(std::string_view authority)
{
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos)
        return -1;
    std::string_view host = authority.substr(0, colon);
    int port = 0;
    const auto digits = authority.substr(colon + 1);
    // A port that is not a number, or lies outside 1 to 65535, gives -1.
    if (std::from_chars(digits.data(), digits.data() + digits.size(), port).ec != std::errc() || port <= 0 || port > 65535)
        return -1;
    // The test servers listen on 127.0.0.1, which "localhost" stands for.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (host == "localhost")
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    else if (::inet_pton(AF_INET, std::string(host).c_str(), &address.sin_addr) != 1 ||
             (ntohl(address.sin_addr.s_addr) >> 24) != 127)
        return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    {
        std::lock_guard lock(m_mutex);
        // Checked and listed under the lock the destructor takes, so a socket is either among
        // those it shuts down or closed here unused.
        if (m_stopping) {
            ::close(fd);
            return -1;
        }
        m_upstream_fds.push_back(fd);
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // close_upstream removes the socket from the list before closing it, under the lock, so
        // the destructor never shuts down a number reused by another socket.
        close_upstream(fd);
        return -1;
    }
    return fd;
}

void RecordingProxy::close_upstream(int fd)
{
    std::lock_guard lock(m_mutex);
    std::erase(m_upstream_fds, fd);
    ::close(fd);
}

HttpResponse RecordingProxy::tunnel(const HttpRequest& request)
{
    // A CONNECT target is already host:port.
    const int upstream = connect_to(request.target);
    if (upstream < 0)
        return refused(403);
    HttpResponse established;
    established.raw = "HTTP/1.1 200 Connection established\r\n\r\n";
    // The function outlives this call: it owns the upstream socket.
    established.then = [this, upstream](int client) {
        carry(client, upstream);
        close_upstream(upstream);
    };
    return established;
}

HttpResponse RecordingProxy::pass_on(const HttpRequest& request)
{
    // "http://host:port/path?query": the authority and the origin form.
    constexpr std::string_view scheme = "http://";
    std::string_view target = request.target;
    if (!target.starts_with(scheme))
        return refused(403);
    target.remove_prefix(scheme.size());
    const auto slash = target.find('/');
    std::string authority(target.substr(0, slash));
    const std::string path = slash == std::string_view::npos ? "/" : std::string(target.substr(slash));
    if (authority.find(':') == std::string::npos)
        authority += ":80";
    const int upstream = connect_to(authority);
    if (upstream < 0)
        return refused(403);

    std::string out = fmt::format("{} {} HTTP/1.1\r\n", request.method, path);
    // Hop headers are dropped, the client's Connection among them, and the request ends with its
    // own Connection: close; the body follows as it came.
    for (const auto& [name, value] : request.headers)
        if (!is_hop_header(name))
            out += fmt::format("{}: {}\r\n", name, value);
    out += "Connection: close\r\n\r\n" + request.body;
    // The server sees the request end once it is written, and so closes
    // the connection after its answer: the answer is all that comes.
    std::string answer;
    // Half-closing the write side marks the request complete; the loop then reads until end of
    // file.
    if (write_all(upstream, out) && ::shutdown(upstream, SHUT_WR) == 0) {
        while (read_some(upstream, answer)) {
        }
    }
    close_upstream(upstream);
    // No answer at all, from a failed write or a server that closed without one, becomes 502.
    if (answer.empty())
        return refused(502);
    HttpResponse passed;
    // raw hands the bytes back as they are, apart from the head's connection headers that closing
    // rewrites.
    passed.raw = closing(answer);
    return passed;
}

}  // namespace zelmar::testing
