#pragma once

// A forward HTTP proxy on 127.0.0.1 for tests that check which requests go
// through a proxy and which go direct. It records every request that it is
// asked to forward, as the test server records requests (support/http_server.h):
// a plain http request in absolute form (target "http://127.0.0.1:8000/x"),
// which it sends on to the server and whose answer it passes back (saying
// "Connection: close"), and a CONNECT (target "127.0.0.1:8443"), after which
// it carries the bytes both ways (https). It serves loopback targets only;
// any other is answered 403 and not contacted. It can demand credentials
// (Basic), answering 407 to a request without them.
//
//   RecordingProxy proxy;
//   ... the code under test is told proxy.address() ...
//   ASSERT_TRUE(wait_until([&] { return proxy.requests().size() == 2; }));
//   EXPECT_EQ(proxy.requests()[1].method, "CONNECT");

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_server.h"

namespace zelmar::testing {

class RecordingProxy {
public:
    // Throws std::runtime_error when it cannot listen (a test set-up fault).
    RecordingProxy();
    ~RecordingProxy();
    RecordingProxy(const RecordingProxy&) = delete;
    RecordingProxy& operator=(const RecordingProxy&) = delete;

    std::uint16_t port() const { return m_server.port(); }
    // "http://127.0.0.1:PORT".
    std::string address() const { return m_server.origin(); }

    // From now on a request must carry these credentials (Proxy-Authorization
    // Basic) to be forwarded.
    void require_credentials(std::string user, std::string password);

    // Every request asked of it so far (refused ones too), in the order they came.
    std::vector<HttpRequest> requests() const { return m_server.requests(); }
    // "METHOD TARGET" of each, in order.
    std::vector<std::string> asked() const;

    // Names this proxy in the GNOME desktop's proxy settings, for http and
    // https, with the hosts of ignore_hosts going direct and `mode` ("manual";
    // "none": the settings name no proxy). They are written where GSettings'
    // keyfile backend reads them under config_home (XDG_CONFIG_HOME); a
    // process reads them through GIO's proxy resolver with the variables of
    // desktop_settings_environment().
    void name_in_desktop_settings(const std::filesystem::path& config_home, std::string_view mode,
                                  const std::vector<std::string>& ignore_hosts) const;
    static std::map<std::string, std::optional<std::string>> desktop_settings_environment();

private:
    HttpResponse answer(const HttpRequest& request);
    HttpResponse pass_on(const HttpRequest& request);
    HttpResponse tunnel(const HttpRequest& request);
    // A connection to a loopback target ("127.0.0.1:8000"), or -1.
    int connect_to(std::string_view authority);
    void close_upstream(int fd);

    mutable std::mutex m_mutex;
    std::optional<std::string> m_credentials;  // "Basic ..." as it must come
    std::vector<int> m_upstream_fds;
    bool m_stopping = false;
    // Last: its handlers use what is above until it has gone.
    HttpServer m_server;
};

}  // namespace zelmar::testing
