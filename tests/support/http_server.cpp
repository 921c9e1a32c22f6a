#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

namespace zelmar::testing {

namespace {

// Header names are stored lowered so lookups ignore case. The cast to unsigned char keeps tolower
// defined for bytes above 127.
std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Only the reason phrase of the status line. Codes not listed still go out with their own number.
std::string_view reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Reports the first error in OpenSSL's error queue for this thread.
[[noreturn]] void openssl_failure(std::string_view what)
{
    throw std::runtime_error(fmt::format("test CA: {} failed: {}", what, ERR_error_string(ERR_get_error(), nullptr)));
}

// Frees its pointer on leaving scope, including when openssl_failure throws, unless release has
// handed it on. Copying is deleted so the pointer is never freed twice.
template <class T, void (*Free)(T*)>
struct Owned {
    T* p = nullptr;
    explicit Owned(T* value) : p(value) {}
    Owned(const Owned&) = delete;
    ~Owned()
    {
        if (p)
            Free(p);
    }
    T* release() { return std::exchange(p, nullptr); }
};

using OwnedKey = Owned<EVP_PKEY, EVP_PKEY_free>;
using OwnedCert = Owned<X509, X509_free>;

// The context names both issuer and subject, so extensions that refer to either can resolve. A
// failure to build or add the extension throws.
void add_extension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext || !X509_add_ext(cert, ext, -1))
        openssl_failure("adding an extension");
    X509_EXTENSION_free(ext);
}

// With no issuer, the certificate is self-signed: the issuer name is its own subject, and its own
// key signs it. It is valid from an hour ago, so a client clock slightly behind still accepts it,
// until seven days on. Version value 2 means X.509 v3.
X509* make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial)
{
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert;
    if (ca) {
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
    }
    if (!X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()))
        openssl_failure("signing");
    return cert;
}

// The data pointer belongs to the memory BIO, so the text is copied into the string before the BIO
// is freed.
std::string to_pem(X509* cert)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
}

// A TCP socket bound to 127.0.0.1:port (0: any free port), or -1. The
// address is shared, so that a server coming back on its port finds it held
// only by its own reservation and its closed connections (the kernel never
// hands out a held port for port 0).
int bound_socket(std::uint16_t port)
{
    // SOCK_CLOEXEC keeps the socket out of child processes.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved across close so the caller's message reports the setsockopt or bind
        // failure.
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

// The name is lowered the same way the keys were when parsed, so "Content-Length" finds
// "content-length". Of repeated headers, only the last one parsed is kept.
std::optional<std::string> HttpRequest::header(std::string_view name) const
{
    auto it = headers.find(lower(name));
    if (it == headers.end())
        return std::nullopt;
    return it->second;
}

// These set only Content-Type. serve adds Content-Length when a response lacks it.
HttpResponse HttpResponse::text(std::string body, int status)
{
    return HttpResponse{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

HttpResponse HttpResponse::html(std::string body, int status)
{
    return HttpResponse{status, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(body)};
}

HttpResponse HttpResponse::json(std::string body, int status)
{
    return HttpResponse{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// --- TLS: a CA made at start and a server certificate for 127.0.0.1

struct HttpServer::Tls {
    SSL_CTX* context = nullptr;
    ~Tls()
    {
        if (context)
            SSL_CTX_free(context);
    }
};

// One accepted socket, plain or TLS.
class HttpServer::Connection {
public:
    // The TLS handshake runs here on the worker's thread. A failed handshake marks the connection
    // broken, so serve stops without reading.
    Connection(int fd, SSL_CTX* tls) : m_fd(fd)
    {
        if (tls) {
            m_ssl = SSL_new(tls);
            SSL_set_fd(m_ssl, fd);
            if (SSL_accept(m_ssl) != 1) {
                SSL_free(m_ssl);
                m_ssl = nullptr;
                m_broken = true;
            }
        }
    }
    ~Connection()
    {
        // Sends a TLS close notice. The socket itself is closed by serve, not here.
        if (m_ssl) {
            SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
        }
    }
    bool broken() const { return m_broken; }

    // Some bytes, or 0 at the end or on an error.
    std::size_t read(char* buffer, std::size_t size)
    {
        if (m_broken)
            return 0;
        // Any result of 0 or less, end of stream or error alike, breaks the connection for good,
        // and later reads return 0 without touching the socket.
        long got = m_ssl ? SSL_read(m_ssl, buffer, static_cast<int>(size)) : ::recv(m_fd, buffer, size, 0);
        if (got <= 0) {
            m_broken = true;
            return 0;
        }
        return static_cast<std::size_t>(got);
    }

    // Loops because send and SSL_write may send only part of the bytes. On the plain path,
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
    bool write(std::string_view bytes)
    {
        while (!bytes.empty() && !m_broken) {
            long sent = m_ssl ? SSL_write(m_ssl, bytes.data(), static_cast<int>(bytes.size()))
                              : ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) {
                m_broken = true;
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return !m_broken;
    }

private:
    int m_fd;
    SSL* m_ssl = nullptr;
    bool m_broken = false;
};

// With TLS, makes P-256 keys, a CA (serial 1) and a server certificate it signs (serial 2). The CA
// is kept as PEM and also written to a file for clients that need a path. The Owned wrappers drop
// this scope's references on leaving, while the SSL context keeps its own.
HttpServer::HttpServer(Options options) : m_options(options)
{
    if (m_options.tls) {
        m_tls = std::make_unique<Tls>();
        OwnedKey ca_key(EVP_EC_gen("P-256"));
        OwnedKey server_key(EVP_EC_gen("P-256"));
        if (!ca_key.p || !server_key.p)
            openssl_failure("making a key");
        OwnedCert ca(make_certificate(ca_key.p, "Zelmar Test CA", nullptr, nullptr, true, 1));
        OwnedCert server(make_certificate(server_key.p, "127.0.0.1", ca.p, ca_key.p, false, 2));
        m_ca_pem = to_pem(ca.p);
        // mkstemp fills in the X's and creates the file, so two servers do not share a name. The
        // descriptor is closed and the file is written through a stream.
        char name[] = "/tmp/zelmar-test-ca-XXXXXX";
        int fd = ::mkstemp(name);
        if (fd < 0)
            throw std::runtime_error("test CA: cannot make its file");
        ::close(fd);
        m_ca_file = name;
        std::ofstream(m_ca_file, std::ios::binary) << m_ca_pem;

        m_tls->context = SSL_CTX_new(TLS_server_method());
        if (!m_tls->context || SSL_CTX_use_certificate(m_tls->context, server.p) != 1 ||
            SSL_CTX_use_PrivateKey(m_tls->context, server_key.p) != 1)
            openssl_failure("setting up the server");
        // add_extra_chain_cert takes ownership of what it is given, so it gets a copy and the CA
        // is sent to clients along with the server certificate.
        SSL_CTX_add_extra_chain_cert(m_tls->context, X509_dup(ca.p));
    }

    // Port 0 lets the kernel pick a free port, which listen_on reads back. The wake pipe exists
    // before the acceptor starts, because the loop polls it.
    listen_on(0);
    if (::pipe2(m_wake_fd, O_CLOEXEC) != 0)
        throw std::runtime_error("test server: no pipe");
    m_acceptor = std::thread([this] { accept_loop(); });
}

// Backlog 64. getsockname reads the actual port when 0 was asked for.
void HttpServer::listen_on(std::uint16_t port)
{
    m_listen_fd = bound_socket(port);
    if (m_listen_fd < 0 || ::listen(m_listen_fd, 64) != 0)
        throw std::runtime_error(fmt::format("test server: cannot listen: {}", std::strerror(errno)));
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
}

// Does nothing when already down. Open connections are shut down, not closed, so their workers'
// reads return and each worker closes its own descriptor. The wake byte stops the acceptor, and it
// is drained after the join so the next accept loop after up does not end at once.
void HttpServer::down()
{
    if (m_listen_fd < 0)
        return;
    {
        std::lock_guard lock(m_mutex);
        m_down = true;
        for (int fd : m_open_fds)
            ::shutdown(fd, SHUT_RDWR);
    }
    char byte = 0;
    [[maybe_unused]] auto written = ::write(m_wake_fd[1], &byte, 1);
    m_acceptor.join();
    [[maybe_unused]] auto drained = ::read(m_wake_fd[0], &byte, 1);
    // Pending connections are refused with the listener; a socket bound to
    // the port but not listening refuses the later ones and keeps any other
    // server from taking the port meanwhile.
    ::close(m_listen_fd);
    m_listen_fd = -1;
    // A failure here throws, leaving neither a listener nor a reservation.
    m_reserved_fd = bound_socket(m_port);
    if (m_reserved_fd < 0)
        throw std::runtime_error(fmt::format("test server: cannot keep its port: {}", std::strerror(errno)));
}

// Does nothing while listening. The new listener binds before the reservation is closed, so the
// port is not free between them. m_down is cleared before the acceptor starts so it keeps the
// connections it accepts.
void HttpServer::up()
{
    if (m_listen_fd >= 0)
        return;
    // Both sockets allow the address to be shared, and only one listens.
    listen_on(m_port);
    ::close(m_reserved_fd);
    m_reserved_fd = -1;
    {
        std::lock_guard lock(m_mutex);
        m_down = false;
    }
    m_acceptor = std::thread([this] { accept_loop(); });
}

// The order matters. The flag and the shutdown of open sockets end the workers' reads, notify
// frees requests waiting on held routes, and the wake byte ends the acceptor. The acceptor is
// joined before the workers because it is the only thread that adds workers. joinable covers a
// server left down, whose acceptor down already joined.
HttpServer::~HttpServer()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        for (int fd : m_open_fds)
            ::shutdown(fd, SHUT_RDWR);
    }
    m_changed.notify_all();
    char byte = 0;
    [[maybe_unused]] auto written = ::write(m_wake_fd[1], &byte, 1);
    if (m_acceptor.joinable())
        m_acceptor.join();
    for (auto& worker : m_workers)
        worker.join();
    if (m_listen_fd >= 0)
        ::close(m_listen_fd);
    if (m_reserved_fd >= 0)
        ::close(m_reserved_fd);
    ::close(m_wake_fd[0]);
    ::close(m_wake_fd[1]);
    if (!m_ca_file.empty()) {
        std::error_code ignored;
        // Uses the error_code overload, so a failed removal does not throw out of the destructor.
        std::filesystem::remove(m_ca_file, ignored);
    }
}

std::string HttpServer::origin() const
{
    return fmt::format("{}://127.0.0.1:{}", m_options.tls ? "https" : "http", m_port);
}

// Replaces any route, or hold, with the same method and path, then appends. answer searches from
// the back, so the newest route wins.
void HttpServer::route(std::string method, std::string path, HttpHandler handler)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_routes, [&](const Route& r) { return r.method == method && r.path == path; });
    m_routes.push_back(Route{std::move(method), std::move(path), std::move(handler), false});
}

// The response is copied into the handler and given out again for every request.
void HttpServer::route(std::string method, std::string path, HttpResponse response)
{
    route(std::move(method), std::move(path), [response](const HttpRequest&) { return response; });
}

void HttpServer::fallback(HttpHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_fallback = std::move(handler);
}

// Clears an earlier release for the path, so requests that arrive after this wait until the next
// release.
void HttpServer::hold(std::string method, std::string path)
{
    std::lock_guard lock(m_mutex);
    m_released.erase(path);
    std::erase_if(m_routes, [&](const Route& r) { return r.method == method && r.path == path; });
    m_routes.push_back(Route{std::move(method), std::move(path), nullptr, true});
}

// Keyed by path alone. It answers held requests to the path for any method, and every later one
// there until hold is called again.
void HttpServer::release(const std::string& path, HttpResponse response)
{
    {
        std::lock_guard lock(m_mutex);
        m_released[path] = std::move(response);
    }
    m_changed.notify_all();
}

std::vector<HttpRequest> HttpServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

// Exact match on the path, with the query already split off.
std::vector<HttpRequest> HttpServer::requests(std::string_view path) const
{
    std::vector<HttpRequest> found;
    std::lock_guard lock(m_mutex);
    for (const auto& request : m_requests)
        if (request.path == path)
            found.push_back(request);
    return found;
}

// Waits on the condition variable that answer signals for each recorded request. A count already
// met, including 0, returns true at once.
bool HttpServer::wait_for(std::string_view path, std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(m_requests.begin(), m_requests.end(),
                                                      [&](const HttpRequest& r) { return r.path == path; })) >= count;
    });
}

bool HttpServer::stopping() const
{
    std::lock_guard lock(m_mutex);
    return m_stopping;
}

// Blocks in poll on the listener and the wake pipe. Any event on the pipe ends the loop, and EINTR
// retries.
void HttpServer::accept_loop()
{
    while (true) {
        pollfd fds[2] = {{m_listen_fd, POLLIN, 0}, {m_wake_fd[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        // A failed accept is skipped, and the loop polls again.
        int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard lock(m_mutex);
        // Checked under the lock that down and the destructor hold while shutting down open
        // sockets. A connection accepted after either set its flag is closed here, so no worker is
        // started that their shutdown missed.
        if (m_stopping || m_down) {
            ::close(fd);
            return;
        }
        m_open_fds.push_back(fd);
        m_workers.emplace_back([this, fd] { serve(fd); });
    }
}

// Every request is logged before routing, held or not, so wait_for and requests see it at once.
// Routes are searched newest first, and a method of "*" matches any method. Handlers and the
// fallback are copied and run without the lock, so they may block or call back into the server. A
// held route waits on the condition variable, which releases the lock.
HttpResponse HttpServer::answer(const HttpRequest& request)
{
    std::unique_lock lock(m_mutex);
    m_requests.push_back(request);
    m_changed.notify_all();
    auto route = std::find_if(m_routes.rbegin(), m_routes.rend(), [&](const Route& r) {
        return (r.method == "*" || r.method == request.method) && r.path == request.path;
    });
    if (route == m_routes.rend()) {
        HttpHandler fallback = m_fallback;
        lock.unlock();
        return fallback ? fallback(request) : HttpResponse::text("not found", 404);
    }
    if (route->held) {
        std::string path = route->path;
        m_changed.wait(lock, [&] { return m_stopping || m_released.contains(path); });
        if (m_stopping)
            return HttpResponse::text("stopping", 503);
        // The response stays stored, so each later request to the path gets a copy until hold
        // clears it.
        return m_released[path];
    }
    HttpHandler handler = route->handler;
    lock.unlock();
    return handler(request);
}

void HttpServer::serve(int fd)
{
    // OpenSSL writes with write(), which raises SIGPIPE on a connection the
    // client has closed; blocked in this thread, it fails with EPIPE instead.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    {
        Connection connection(fd, m_tls ? m_tls->context : nullptr);
        std::string buffer;
        char chunk[16384];
        // Serves request after request on one kept-alive connection until the connection breaks,
        // the server stops, or a request cannot be parsed.
        while (!connection.broken() && !stopping()) {
            std::size_t end;
            // Reads until the blank line that ends the head. Bytes past it stay in buffer for the
            // body or the next request.
            while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
                std::size_t got = connection.read(chunk, sizeof chunk);
                if (got == 0)
                    break;
                buffer.append(chunk, got);
            }
            if (end == std::string::npos)
                break;
            HttpRequest request;
            std::string_view head(buffer.data(), end);
            std::size_t line_end = head.find("\r\n");
            std::string_view line = head.substr(0, line_end);
            auto first = line.find(' ');
            auto second = line.find(' ', first + 1);
            // A request line without two spaces ends the connection with no reply.
            if (first == std::string_view::npos || second == std::string_view::npos)
                break;
            request.method = line.substr(0, first);
            request.target = line.substr(first + 1, second - first - 1);
            // path is the target before '?', and query is what follows. A target without '?' is
            // all path.
            auto question = request.target.find('?');
            request.path = request.target.substr(0, question);
            if (question != std::string::npos)
                request.query = request.target.substr(question + 1);
            // Each pass takes the next line of the head. Lines without a colon are skipped, and
            // leading blanks, but not trailing ones, are stripped from the value.
            while (line_end != std::string_view::npos) {
                std::size_t start = line_end + 2;
                line_end = head.find("\r\n", start);
                std::string_view header = head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
                auto colon = header.find(':');
                if (colon == std::string_view::npos)
                    continue;
                std::string_view value = header.substr(colon + 1);
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                    value.remove_prefix(1);
                request.headers[lower(header.substr(0, colon))] = std::string(value);
            }
            buffer.erase(0, end + 4);
            // Without Content-Length the body is empty.
            std::size_t length = 0;
            if (auto content_length = request.header("content-length"))
                length = std::stoul(*content_length);
            while (buffer.size() < length) {
                std::size_t got = connection.read(chunk, sizeof chunk);
                if (got == 0)
                    break;
                buffer.append(chunk, got);
            }
            // A connection that ends before the full body arrives drops the request unanswered.
            if (buffer.size() < length)
                break;
            request.body = buffer.substr(0, length);
            buffer.erase(0, length);

            HttpResponse response = answer(request);
            // A raw response is written as is and ends the connection. then, when set, gets the
            // plain socket before serve closes it. It is skipped over TLS, where bytes written
            // straight to fd would bypass the encryption.
            if (response.raw) {
                if (connection.write(*response.raw) && response.then && !m_tls)
                    response.then(fd);
                break;
            }
            // Content-Length is added unless the handler set it, in any letter case. A HEAD reply
            // keeps that header but not the body.
            std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason(response.status));
            bool has_length = false;
            for (const auto& [name, value] : response.headers) {
                out += fmt::format("{}: {}\r\n", name, value);
                has_length = has_length || lower(name) == "content-length";
            }
            if (!has_length)
                out += fmt::format("Content-Length: {}\r\n", response.body.size());
            out += "\r\n";
            if (request.method != "HEAD")
                out += response.body;
            if (!connection.write(out))
                break;
        }
    }
    // The descriptor leaves m_open_fds and is closed while the lock is held, so down and the
    // destructor do not shut down a number the kernel has reused.
    std::lock_guard lock(m_mutex);
    std::erase(m_open_fds, fd);
    ::close(fd);
}

}  // namespace zelmar::testing
