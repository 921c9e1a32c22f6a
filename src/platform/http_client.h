#pragma once

// The program's one HTTP(S) client, shared by the service client, the
// notifications and the update. Requests block the calling thread; one client
// may carry requests from several threads at once. Certificates are checked
// against the system's CA store (or a CA file given for tests); each request
// goes through the proxy that the desktop's proxy resolver names for its
// address, as the web view's do (the environment's http_proxy, https_proxy
// and no_proxy where the desktop names none); every request has a connect
// time-out and a total time-out.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zelmar::platform {

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method = "GET";  // GET, POST, PUT, DELETE
    std::string url;
    // Sent as given. A value that holds CR, LF or NUL fails the request
    // before anything is sent.
    std::vector<HttpHeader> headers;
    // The body, sent as it is (give its Content-Type among the headers);
    // none sends no body.
    std::optional<std::string> body;
    // The whole request's limit, answer body included; none: the client's.
    std::optional<std::chrono::milliseconds> timeout;
    // A stop ends the request in flight (within a fraction of a second) with
    // the error "cancelled": for a long poll that a sign-out must not wait on.
    std::stop_token stop;
    // Sees the answer body's bytes as they arrive, in order, each piece once
    // and exactly as it is added to the body (a download hashed on the way
    // in, instead of in a second pass). Called on the sending thread, before
    // send() returns; an answer that fails may have shown some pieces.
    std::function<void(std::string_view piece)> on_body;
};

struct HttpResponse {
    int status = 0;
    std::vector<HttpHeader> headers;  // of the final answer, names as sent
    std::string body;

    // The first header of that name (any case), or none.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpClientOptions {
    std::string user_agent;
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    // A proxy for every request ("http://host:3128", "socks5://host:1080";
    // "host:3128" is http) in place of the desktop's; none: the desktop's
    // proxy resolver's answer for each address.
    std::optional<std::string> proxy;
    // Trusted CAs in place of the system's store (tests).
    std::optional<std::filesystem::path> ca_file;
    // Service requests carry tokens and must never reach another host, so the
    // default answers a redirect as it is; the update download follows them.
    bool follow_redirects = false;
    // An answer body past this size fails the request.
    std::size_t max_body_bytes = std::size_t{16} << 20;
    // A transfer slower than low_speed_bytes a second for low_speed_time
    // fails; zero bytes: no such limit.
    std::size_t low_speed_bytes = 0;
    std::chrono::seconds low_speed_time{0};
};

class HttpClient {
public:
    virtual ~HttpClient() = default;

    // Sends the request and reads the whole answer. Any status is an answer
    // (the caller judges it); no answer (no connection, TLS, a time-out, a
    // body past the cap, a stop, a refused header) is an error whose text is
    // one line, without the request's headers or body. An answer of 300 and
    // up (a redirect only when it is not followed) whose body cannot be read
    // whole (cut short, past the cap, too slow) is still that answer, with an
    // empty body.
    virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
};

// The libsoup client (defined in linux/http_client_soup.cpp); fails when it
// cannot be set up (a proxy address it cannot use, a CA file it cannot read).
Result<std::unique_ptr<HttpClient>> make_http_client(HttpClientOptions options);

// The standard reason phrase of an HTTP status ("Not Found" for 404), or an
// empty text for a code without one.
std::string_view http_reason_phrase(int status);

}  // namespace zelmar::platform
