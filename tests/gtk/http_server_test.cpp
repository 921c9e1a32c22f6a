// The loopback test server itself: routes, records, held requests and HTTPS
// with its test CA, seen by a plain socket client and by OpenSSL verifying
// the certificate against the CA file.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "support/http_server.h"

namespace zelmar::testing {
namespace {

using namespace std::chrono_literals;

int connect_to(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request on a fresh connection; the whole answer up to the body's end.
std::string exchange(std::uint16_t port, const std::string& request)
{
    int fd = connect_to(port);
    if (fd < 0)
        return "no connection";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    while (true) {
        // Once the head is complete, Content-Length gives the body's size; a head of 100 bytes
        // with a length of 14, for example, stops the loop at 118 bytes.
        auto head_end = answer.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            auto at = answer.find("Content-Length: ");
            // The offset 16 skips "Content-Length: "; a missing header means a body of 0 bytes.
            std::size_t length = at == std::string::npos ? 0 : std::stoul(answer.substr(at + 16));
            if (answer.size() >= head_end + 4 + length)
                break;
        }
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // A closed connection or an error ends the read with whatever has arrived so far.
        if (got <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return answer;
}

TEST(HttpServer, RoutesByMethodAndPathAndRecordsTheRequests)
{
    HttpServer server;
    server.route("POST", "/api/v1/pair", [](const HttpRequest& request) {
        return HttpResponse::json(R"({"got":")" + request.body + "\"}", 201);
    });
    server.route("*", "/any", HttpResponse::text("any"));

    auto answer = exchange(server.port(), "POST /api/v1/pair?x=1 HTTP/1.1\r\nHost: h\r\nX-Token: abc\r\n"
                                          "Content-Length: 4\r\n\r\nCODE");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 201 Created\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with(R"({"got":"CODE"})")) << answer;
    EXPECT_TRUE(exchange(server.port(), "DELETE /any HTTP/1.1\r\n\r\n").ends_with("any"));
    // A GET on a POST-only path answers 404, but it is still recorded, which is why the path below
    // has two requests.
    EXPECT_TRUE(exchange(server.port(), "GET /api/v1/pair HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 404"));

    auto requests = server.requests("/api/v1/pair");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    // target keeps the query string, while query holds only the part after '?'.
    EXPECT_EQ(requests[0].target, "/api/v1/pair?x=1");
    EXPECT_EQ(requests[0].query, "x=1");
    EXPECT_EQ(requests[0].header("x-token"), "abc");
    EXPECT_EQ(requests[0].body, "CODE");
    // All three requests are counted, including the DELETE on /any.
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST(HttpServer, HoldsALongPollUntilTheTestAnswersIt)
{
    HttpServer server;
    server.hold("GET", "/next");
    auto answer = std::async(std::launch::async, [&] { return exchange(server.port(), "GET /next HTTP/1.1\r\n\r\n"); });
    // Waits until the held request has reached the server; the next check then shows it gets no
    // answer for 200ms.
    ASSERT_TRUE(server.wait_for("/next", 1));
    EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout);
    server.release("/next", HttpResponse::json(R"({"items":[]})"));
    EXPECT_TRUE(answer.get().ends_with(R"({"items":[]})"));
}

TEST(HttpServer, AHeldRequestEndsWhenTheServerStops)
{
    std::future<std::string> answer;
    {
        HttpServer server;
        server.hold("GET", "/next");
        // The port is captured by value because the server is destroyed while the task may still
        // be running.
        answer = std::async(std::launch::async, [port = server.port()] { return exchange(port, "GET /next HTTP/1.1\r\n\r\n"); });
        ASSERT_TRUE(server.wait_for("/next", 1));
    }
    // answer lives outside the block, so it is the server's destruction, not the end of the task,
    // that closes the block; the task must then finish within 5s.
    EXPECT_EQ(answer.wait_for(5s), std::future_status::ready);
}

TEST(HttpServer, SpeaksHttpsWithACertificateOfItsTestCa)
{
    HttpServer server(HttpServer::Options{.tls = true});
    server.route("GET", "/latest.json", HttpResponse::json(R"({"version":"0.2.0"})"));
    EXPECT_EQ(server.origin(), "https://127.0.0.1:" + std::to_string(server.port()));
    ASSERT_TRUE(std::filesystem::exists(server.ca_file()));
    EXPECT_TRUE(server.ca_pem().starts_with("-----BEGIN CERTIFICATE-----"));

    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    ASSERT_EQ(SSL_CTX_load_verify_locations(context, server.ca_file().c_str(), nullptr), 1);
    // SSL_VERIFY_PEER makes the handshake fail unless the server's certificate chains to the CA
    // loaded from ca_file.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    // The certificate must also name the IP address 127.0.0.1.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    ASSERT_EQ(SSL_connect(ssl), 1);
    EXPECT_EQ(SSL_get_verify_result(ssl), X509_V_OK);
    std::string request = "GET /latest.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    std::string answer;
    char buffer[4096];
    int got;
    // Reads until the body's closing brace or until the server closes the connection, which the
    // request asks for with Connection: close.
    while (!answer.ends_with("}") && (got = SSL_read(ssl, buffer, sizeof buffer)) > 0)
        answer.append(buffer, static_cast<std::size_t>(got));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
    EXPECT_TRUE(answer.ends_with(R"({"version":"0.2.0"})")) << answer;
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(context);
}

}  // namespace
}  // namespace zelmar::testing
