#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests that need a real peer: it
// plays the service, a site, a second origin or an update feed. It listens on
// an ephemeral port from construction to destruction, routes by method and
// path, records every request, can hold a request open (a long poll) until
// the test answers it, and can speak HTTPS with a certificate from a test CA
// made at start (give ca_file() to the client under test).
//
//   HttpServer server;
//   server.route("GET", "/", HttpResponse::html("<title>site</title>"));
//   server.hold("GET", "/api/v1/next");
//   ... the code under test calls server.url("/") ...
//   ASSERT_TRUE(server.wait_for("/api/v1/next", 1));
//   server.release("/api/v1/next", HttpResponse::json(R"({"items":[]})"));
//
// Handlers run on the connection's own thread; they may block.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zelmar::testing {

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;  // without the query
    std::string query;  // without the "?"
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // The header's value, or none; the name in any case.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    static HttpResponse text(std::string body, int status = 200);
    static HttpResponse html(std::string body, int status = 200);
    static HttpResponse json(std::string body, int status = 200);
    // Sent as it is written, then the connection is closed (a broken server).
    std::optional<std::string> raw;
    // With raw, on a server without TLS: after it is sent, the connection's
    // socket is this function's until it returns (a proxy's tunnel).
    std::function<void(int fd)> then;
    HttpResponse& with_header(std::string name, std::string value)
    {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
public:
    struct Options {
        bool tls = false;
    };

    // Throws std::runtime_error when it cannot listen (a test set-up fault).
    HttpServer() : HttpServer(Options{}) {}
    explicit HttpServer(Options options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:PORT" (https with tls).
    std::string origin() const;
    std::string url(std::string_view target) const { return origin() + std::string(target); }

    // A method of "*" matches any. A later route for the same method and
    // path replaces the earlier one. Unrouted requests get 404.
    void route(std::string method, std::string path, HttpHandler handler);
    void route(std::string method, std::string path, HttpResponse response);
    // Answers the requests that no route takes, in place of 404 (a server
    // that routes by patterns of its own, such as the fake service).
    void fallback(HttpHandler handler);
    // Requests to this path are recorded and held open until release().
    void hold(std::string method, std::string path);
    // Answers the requests held on path now, and the ones that come later
    // unless the path is held again.
    void release(const std::string& path, HttpResponse response);

    // Every request so far, in the order they arrived.
    std::vector<HttpRequest> requests() const;
    std::vector<HttpRequest> requests(std::string_view path) const;
    // Waits until count requests to path have arrived; false on time-out.
    bool wait_for(std::string_view path, std::size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // A server that goes down and comes back at the same address: down()
    // closes the open connections and stops listening, so that connections
    // are refused, while the port stays reserved to this server; up() listens
    // on it again. Routes and recorded requests stay. Call both from one
    // thread; a held request stays held.
    void down();
    void up();

    // With tls: the test CA's certificate (PEM) and a file holding it.
    const std::string& ca_pem() const { return m_ca_pem; }
    const std::filesystem::path& ca_file() const { return m_ca_file; }

private:
    struct Route {
        std::string method;
        std::string path;
        HttpHandler handler;
        bool held = false;
    };
    struct Tls;
    class Connection;

    void listen_on(std::uint16_t port);
    void accept_loop();
    void serve(int fd);
    HttpResponse answer(const HttpRequest& request);
    bool stopping() const;

    Options m_options;
    int m_listen_fd = -1;
    int m_reserved_fd = -1;  // bound to the port, not listening, while down
    int m_wake_fd[2] = {-1, -1};
    std::uint16_t m_port = 0;
    std::unique_ptr<Tls> m_tls;
    std::string m_ca_pem;
    std::filesystem::path m_ca_file;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Route> m_routes;
    HttpHandler m_fallback;
    std::map<std::string, HttpResponse> m_released;  // by held path
    std::vector<HttpRequest> m_requests;
    std::vector<int> m_open_fds;
    bool m_stopping = false;
    bool m_down = false;

    std::thread m_acceptor;
    std::vector<std::thread> m_workers;
};

}  // namespace zelmar::testing
