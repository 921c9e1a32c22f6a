/*
 * Exercises clients from make_http_client against local HttpServer instances, both plain and TLS
 * with their own CA, plus a bare listening socket and recording proxies. It covers sending a
 * request and reading the whole answer, header checks before sending, redirect rules, body pieces
 * and the byte cap, and time-outs, cancellation and idle wake-ups. It also covers connect
 * time-outs, CA trust, refused options and proxy choice. The proxy test starts the helper program
 * once per case, with its own home and environment, because GIO picks the proxy resolver once per
 * process.
 */
#include "platform/http_client.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/program.h"
#include "support/recording_proxy.h"

namespace zelmar::platform {
namespace {

using testing::HttpResponse;
using testing::HttpServer;
using testing::RecordingProxy;

// Fills in a user agent so tests can check that it was sent. On failure it records a failed
// expectation and returns nullptr.
std::unique_ptr<HttpClient> client(HttpClientOptions options = {})
{
    if (options.user_agent.empty())
        options.user_agent = "zelmar-test/1";
    auto made = make_http_client(std::move(options));
    EXPECT_TRUE(made) << (made ? "" : made.error().text);
    return made ? std::move(*made) : nullptr;
}

TEST(HttpClient, SendsTheRequestAsGivenAndReadsTheWholeAnswer)
{
    HttpServer server;
    // "*" routes every method here. X-Seen echoes the method back, so each case sees what arrived.
    server.route("*", "/echo", [](const testing::HttpRequest& request) {
        return HttpResponse::json(R"({"ok":true})", 201).with_header("X-Seen", request.method);
    });
    auto http = client();

    struct Case {
        std::string method;
        std::optional<std::string> body;
    };
    const Case cases[] = {{"GET", std::nullopt}, {"POST", R"({"a":1})"}, {"PUT", "[]"}, {"DELETE", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        HttpRequest request;
        request.method = c.method;
        request.url = server.url("/echo?wait=25");
        request.headers = {{"X-Workstation-Token", "t0k3n"}, {"Content-Type", "application/json"}};
        request.body = c.body;
        auto answer = http->send(request);
        ASSERT_TRUE(answer) << answer.error().text;
        EXPECT_EQ(answer->status, 201);
        EXPECT_EQ(answer->body, R"({"ok":true})");
        // Header lookup ignores case: "x-seen" finds X-Seen.
        EXPECT_EQ(answer->header("x-seen").value_or(""), c.method);

        auto seen = server.requests("/echo").back();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.target, "/echo?wait=25");
        EXPECT_EQ(seen.header("x-workstation-token").value_or(""), "t0k3n");
        EXPECT_EQ(seen.header("user-agent").value_or(""), "zelmar-test/1");
        EXPECT_EQ(seen.body, c.body.value_or(""));
        // A body must not bring an Expect header, which would make the client wait for a 100
        // Continue before sending it.
        EXPECT_FALSE(seen.header("expect"));
    }
}

TEST(HttpClient, RefusesHeadersThatCouldChangeTheRequestBeforeSendingIt)
{
    HttpServer server;
    server.route("GET", "/", HttpResponse::text("ok"));
    auto http = client();
    struct Case {
        HttpHeader header;
        std::string_view want;
    };
    // CR, LF or NUL in a value and a space or colon in a name are each refused with their own
    // message.
    const Case cases[] = {
        {{"X-Token", "a\r\nX-Other: b"}, "the header X-Token holds a line break or NUL"},
        {{"X-Token", "a\nb"}, "the header X-Token holds a line break or NUL"},
        {{"X-Token", std::string("a\0b", 3)}, "the header X-Token holds a line break or NUL"},
        {{"X Token", "a"}, "the header name \"X Token\" is not valid"},
        {{"X-Token:", "a"}, "the header name \"X-Token:\" is not valid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        auto answer = http->send({.url = server.url("/"), .headers = {c.header}});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().text, c.want);
    }
    // The refusals happened before any connection, so the server saw nothing.
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAsked)
{
    HttpServer server;
    server.route("GET", "/moved", HttpResponse::text("", 302).with_header("Location", "/there"));
    server.route("GET", "/there", HttpResponse::text("arrived"));

    // Without follow_redirects the 302 itself is the answer, and the token is never carried to
    // /there.
    auto answer = client()->send({.url = server.url("/moved"), .headers = {{"X-Workstation-Token", "secret"}}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 302);
    EXPECT_TRUE(server.requests("/there").empty());

    answer = client({.follow_redirects = true})->send({.url = server.url("/moved")});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "arrived");
}

TEST(HttpClient, AFollowedRedirectNeverLeavesHttpsForHttpNorGoesOnForEver)
{
    HttpServer plain;
    plain.route("GET", "/there", HttpResponse::text("arrived"));
    plain.route("GET", "/loop", HttpResponse::text("", 302).with_header("Location", "/loop"));
    HttpServer secure({.tls = true});
    secure.route("GET", "/down", HttpResponse::text("", 301).with_header("Location", plain.url("/there")));
    secure.route("GET", "/across", HttpResponse::text("", 307).with_header("Location", "/there"));
    secure.route("GET", "/there", HttpResponse::text("arrived safely"));
    auto http = client({.ca_file = secure.ca_file(), .follow_redirects = true});

    // The relative Location "/there" resolves against the https server, so the redirect stays on
    // it.
    auto across = http->send({.url = secure.url("/across")});
    ASSERT_TRUE(across) << across.error().text;
    EXPECT_EQ(across->body, "arrived safely");

    auto down = http->send({.url = secure.url("/down")});
    ASSERT_FALSE(down);
    // The downgrade is refused before the plain server is asked.
    EXPECT_EQ(down.error().text, "a redirect from https to http is refused");
    EXPECT_TRUE(plain.requests("/there").empty());

    auto loop = http->send({.url = plain.url("/loop")});
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().text, "more than 10 redirects");
    // The first request plus 10 followed redirects makes 11 requests. The eleventh 302 ends it
    // with the error.
    EXPECT_EQ(plain.requests("/loop").size(), 11u);
}

TEST(HttpClient, TheBodysPiecesAreShownAsTheyArriveAndMakeTheBodyExactly)
{
    HttpServer server;
    // Three million bytes are large enough to arrive in several pieces.
    const std::string large(3'000'000, 'L');
    server.route("GET", "/large", HttpResponse::text(large));
    HttpResponse chunked;
    // Chunk sizes 3 and 2 carry "abc" and "de", so the body is "abcde".
    chunked.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
    server.route("GET", "/chunked", chunked);
    // on_body must see only the final body, not the redirect's own.
    server.route("GET", "/moved", HttpResponse::text("the redirect's own body", 302).with_header("Location", "/large"));
    server.route("GET", "/missing", HttpResponse::text("not here", 404));

    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"/large", 200, large},
        {"/chunked", 200, "abcde"},
        {"/moved", 200, large},
        {"/missing", 404, "not here"},
    };
    auto http = client({.follow_redirects = true});
    for (const auto& [path, status, body] : cases) {
        SCOPED_TRACE(path);
        std::string seen;
        std::size_t pieces = 0;
        auto answer = http->send({.url = server.url(path), .on_body = [&](std::string_view piece) {
                                      seen += piece;
                                      ++pieces;
                                  }});
        ASSERT_TRUE(answer) << answer.error().text;
        EXPECT_EQ(answer->status, status);
        EXPECT_EQ(answer->body, body);
        EXPECT_EQ(seen, body);
        if (body.size() > 1'000'000) {
            EXPECT_GT(pieces, 1u) << "pieces as they arrive, not the whole body at the end";
        }
    }

    // Past the cap, the pieces shown are those the body took before it.
    std::string seen;
    // With the cap hit, the call fails. What on_body saw is at most the cap and a prefix of the
    // body.
    auto capped = client({.max_body_bytes = 1'000'000})->send({.url = server.url("/large"), .on_body = [&](std::string_view piece) {
        seen += piece;
    }});
    ASSERT_FALSE(capped);
    EXPECT_LE(seen.size(), 1'000'000u);
    EXPECT_EQ(seen, large.substr(0, seen.size()));
}

TEST(HttpClient, AnAnswerThatCannotBeReadWholeIsNoAnswer)
{
    HttpServer server;
    server.route("GET", "/big", HttpResponse::text(std::string(2000, 'x')));
    HttpResponse truncated;
    // Content-Length promises 100 bytes but only 3 come, and the error must still be a single
    // line.
    truncated.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc";
    server.route("GET", "/truncated", truncated);
    HttpResponse chunked_big;
    // The chunk size 7d0 is hex for 2000, so the chunked body also passes the 1000-byte cap.
    chunked_big.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + std::string(2000, 'y') + "\r\n0\r\n\r\n";
    server.route("GET", "/chunked", chunked_big);

    auto http = client({.max_body_bytes = 1000});
    for (auto path : {"/big", "/chunked"}) {
        SCOPED_TRACE(path);
        auto answer = http->send({.url = server.url(path)});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().text, "the answer is larger than 1000 bytes");
    }
    auto answer = http->send({.url = server.url("/truncated")});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text.find('\n'), std::string::npos);
}

// A 3xx, 4xx or 5xx answer whose body is cut short or over the cap still returns its status with
// an empty body, instead of failing.
TEST(HttpClient, AnErrorAnswerWhoseBodyCannotBeReadWholeKeepsItsStatus)
{
    HttpServer server;
    HttpResponse cut;
    cut.raw = "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Length: 100\r\n\r\n{\"detail\":";
    server.route("GET", "/cut", cut);
    server.route("GET", "/big", HttpResponse::text(std::string(2000, 'x'), 400));
    HttpResponse moved;
    moved.raw = "HTTP/1.1 307 Temporary Redirect\r\nLocation: /elsewhere\r\nContent-Length: 100\r\n\r\nab";
    server.route("GET", "/moved", moved);
    // Challenges, which an HTTP library may read whole to answer them.
    HttpResponse revoked;
    // A 401 challenge whose 60-byte body stops after 5 bytes.
    revoked.raw = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 60\r\n\r\n{\"det";
    server.route("GET", "/revoked", revoked);
    server.route("GET", "/challenge", HttpResponse::text(std::string(2000, 'x'), 407));

    auto http = client({.max_body_bytes = 1000});
    struct Case { std::string_view path; int status; };
    for (auto [path, status] : {Case{"/cut", 503}, Case{"/big", 400}, Case{"/moved", 307}, Case{"/revoked", 401},
                                Case{"/challenge", 407}}) {
        SCOPED_TRACE(path);
        auto answer = http->send({.url = server.url(path)});
        ASSERT_TRUE(answer) << answer.error().text;
        EXPECT_EQ(answer->status, status);
        EXPECT_EQ(answer->body, "");
    }
    auto cut_answer = http->send({.url = server.url("/cut")});
    ASSERT_TRUE(cut_answer);
    // Headers of such an answer are kept as well, so Retry-After stays usable.
    EXPECT_EQ(cut_answer->header("retry-after").value_or(""), "5");
}

TEST(HttpClient, ALongPollEndsAtItsTimeOutOrAtOnceWhenStopped)
{
    HttpServer server;
    server.hold("GET", "/next");
    auto http = client();

    // Reaching the request's own time-out is an error, but not the "cancelled" one.
    auto answer = http->send({.url = server.url("/next"), .timeout = std::chrono::milliseconds(300)});
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().text, "cancelled");

    std::stop_source stop;
    auto pending = std::async(std::launch::async, [&] {
        return http->send({.url = server.url("/next"), .timeout = std::chrono::seconds(120), .stop = stop.get_token()});
    });
    // Waits until the server holds the second /next (the timed-out one was the first), so the stop
    // lands on a request in flight.
    ASSERT_TRUE(server.wait_for("/next", 2));
    stop.request_stop();
    auto stopped = pending.get();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text, "cancelled");
    // Lets the held request finish so the server can shut down.
    server.release("/next", HttpResponse::text("late"));
}

// The times the calling thread went to sleep and was woken while it sent.
long wake_ups_of(const std::function<void()>& send)
{
    // ru_nvcsw counts the voluntary context switches of this thread alone, since it is read with
    // RUSAGE_THREAD. Their difference is the sleeps taken during send.
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    send();
    getrusage(RUSAGE_THREAD, &after);
    return after.ru_nvcsw - before.ru_nvcsw;
}

TEST(HttpClient, ALongPollThatTheServerHoldsWakesNothingWhileItWaits)
{
    // A held long poll ends here at its own time-out, sixteen seconds on; a
    // transfer loop that woke to look around (as a once-a-second tick would)
    // sleeps and wakes once per look. Waking on the request's own timers alone
    // leaves the sleeps of making the connection, which a request answered at
    // once makes as well (on a loaded machine a few more), and the one long
    // wait.
    HttpServer server;
    server.route("GET", "/now", HttpResponse::text("now"));
    server.hold("GET", "/next");
    // The baseline: the sleeps that making a connection and getting an immediate answer cost.
    const long connecting = wake_ups_of([&] { EXPECT_TRUE(client()->send({.url = server.url("/now")})); });
    auto http = client();
    const auto held = std::chrono::seconds(16);
    std::optional<Result<platform::HttpResponse>> answer;
    const long wake_ups = wake_ups_of([&] { answer = http->send({.url = server.url("/next"), .timeout = held}); });
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_NE(answer->error().text, "cancelled");
    // The bound is the baseline plus 16 / 2 = 8. A once-a-second tick over 16 s would add about
    // 16.
    EXPECT_LT(wake_ups, connecting + held.count() / 2) << "the thread woke while nothing came";
    server.release("/next", HttpResponse::text("late"));
}

TEST(HttpClient, NoServerIsAOneLineError)
{
    std::string url;
    {
        HttpServer gone;
        // The server is gone when this block ends, so its port refuses connections.
        url = gone.url("/");
    }
    auto answer = client({.connect_timeout = std::chrono::seconds(2)})->send({.url = url});
    ASSERT_FALSE(answer);
    EXPECT_FALSE(answer.error().text.empty());
    EXPECT_EQ(answer.error().text.find('\n'), std::string::npos);
}

TEST(HttpClient, AConnectionThatIsNotMadeInTimeEndsAtTheConnectTimeOut)
{
    // A socket that listens and never accepts: the kernel completes the TCP
    // handshake, and nothing ever answers TLS's or a proxy's first words.
    int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 16), 0);
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    const auto port = ntohs(address.sin_port);

    struct Case {
        std::string name;
        std::optional<std::string> proxy;
        std::string url;
    };
    // The proxy address has no scheme. Port 9 in the URL is never the issue, since the proxy never
    // answers.
    const Case cases[] = {
        {"TLS that never starts", std::nullopt, fmt::format("https://127.0.0.1:{}/latest.json", port)},
        {"a proxy that never answers", fmt::format("127.0.0.1:{}", port), "https://127.0.0.1:9/latest.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto http = client({.connect_timeout = std::chrono::milliseconds(300), .timeout = std::chrono::seconds(60),
                            .proxy = c.proxy});
        const auto start = std::chrono::steady_clock::now();
        auto answer = http->send({.url = c.url});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().text, "no connection within 300 ms");
        // Well under the 60 s request time-out, so the 300 ms connect time-out ended the call.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    }
    ::close(silent);
}

TEST(HttpClient, HttpsTrustsTheGivenCaAndNothingElse)
{
    HttpServer server({.tls = true});
    server.route("GET", "/latest.json", HttpResponse::json("{}"));

    auto trusted = client({.ca_file = server.ca_file()})->send({.url = server.url("/latest.json")});
    ASSERT_TRUE(trusted) << trusted.error().text;
    EXPECT_EQ(trusted->body, "{}");

    // A client of the system's store only, after one that trusted the server
    // (a TLS session that could be resumed).
    auto untrusted = client()->send({.url = server.url("/latest.json")});
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().text, "Unacceptable TLS certificate");
}

TEST(HttpClient, RefusesWhatItCannotSend)
{
    // In turn: an unclosed IPv6 bracket, an unsupported scheme, no host, and a blank.
    for (auto proxy : {"http://[::1", "ftp://127.0.0.1:21", "http://", " "}) {
        SCOPED_TRACE(proxy);
        auto made = make_http_client({.proxy = proxy});
        ASSERT_FALSE(made);
        EXPECT_TRUE(made.error().text.starts_with("invalid proxy address: ")) << made.error().text;
    }
    auto no_ca = make_http_client({.ca_file = "/nonexistent/ca.pem"});
    ASSERT_FALSE(no_ca);
    EXPECT_TRUE(no_ca.error().text.starts_with("the CA file cannot be read: ")) << no_ca.error().text;
    auto http = client();
    // Unsupported schemes and methods are refused by send, not by make_http_client.
    auto answer = http->send({.url = "file:///etc/passwd"});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text, "unsupported address scheme \"file\"");
    answer = http->send({.method = "PATCH", .url = "http://127.0.0.1:9/"});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text, "unsupported method PATCH");
}

TEST(HttpClientProxy, EachRequestGoesThroughTheProxyThatTheDesktopOrTheEnvironmentNames)
{
    HttpServer service;
    constexpr std::string_view pair_path = "/api/v1/workstations/pair";
    constexpr std::string_view next_path = "/api/v1/workstations/me/print-jobs/next";
    service.route("POST", std::string(pair_path), HttpResponse::json(R"({"token":"t"})"));
    service.route("GET", "/direct", HttpResponse::text("direct"));
    HttpServer feed({.tls = true});
    feed.route("GET", "/latest.json", HttpResponse::json(R"({"version":"0.2.0"})"));
    const std::string pair = service.url(pair_path);
    const std::string next = service.url(next_path);
    const std::string latest = feed.url("/latest.json");
    const std::string direct = fmt::format("http://localhost:{}/direct", service.port());

    struct Case {
        std::string name;
        std::optional<std::string> desktop_mode;  // none: not a GNOME desktop
        std::string no_proxy;
        bool through_desktop;
    };
    const Case cases[] = {
        {"the GNOME desktop's proxy, whatever the environment says", "manual", "", true},
        {"the environment's, where the GNOME desktop names none", "none", "localhost", false},
        {"the environment's, outside GNOME", std::nullopt, "localhost", false},
    };
    // The server counts /next requests across all cases, so each case waits for the running total.
    std::size_t polls = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingProxy desktop_proxy;
        RecordingProxy environment_proxy;
        testing::ProgramHome home;
        // Both environment proxies point at environment_proxy. In the environment cases, no_proxy
        // lets the localhost URL go direct. In the desktop case, the desktop's own ignore list of
        // "localhost" does that.
        std::map<std::string, std::optional<std::string>> environment{
            {"http_proxy", environment_proxy.address()},
            {"https_proxy", environment_proxy.address()},
            {"no_proxy", c.no_proxy},
        };
        if (c.desktop_mode) {
            desktop_proxy.name_in_desktop_settings(home.config(), *c.desktop_mode, {"localhost"});
            environment.merge(RecordingProxy::desktop_settings_environment());
        }
        // /next is held so that the helper's long poll stays open until it has been seen passing
        // the proxy.
        service.hold("GET", std::string(next_path));
        testing::Program helper(home, HTTP_CLIENT_TEST_HELPER,
                                {"--ca", feed.ca_file().string(), "POST", pair, "GET", next, "GET", latest, "GET", direct},
                                environment);
        ASSERT_TRUE(helper.started()) << helper.error_output();

        // The long poll is held by the service while it stands at the proxy.
        RecordingProxy& through = c.through_desktop ? desktop_proxy : environment_proxy;
        RecordingProxy& other = c.through_desktop ? environment_proxy : desktop_proxy;
        ASSERT_TRUE(service.wait_for(next_path, ++polls, std::chrono::seconds(20))) << helper.error_output();
        EXPECT_TRUE(testing::wait_until([&] {
            return std::ranges::any_of(through.requests(), [&](const auto& request) { return request.target == next; });
        }, std::chrono::seconds(20)));
        service.release(std::string(next_path), HttpResponse::json(R"({"items":[]})"));
        ASSERT_EQ(helper.wait_exit(std::chrono::seconds(30)), 0) << helper.error_output();

        // Lines come in the order the requests were given, though they were sent at once.
        EXPECT_EQ(helper.error_output(), fmt::format("POST {} -> 200 {{\"token\":\"t\"}}\n"
                                                     "GET {} -> 200 {{\"items\":[]}}\n"
                                                     "GET {} -> 200 {{\"version\":\"0.2.0\"}}\n"
                                                     "GET {} -> 200 direct\n",
                                                     pair, next, latest, direct));
        // Sorted because the helper's threads race. The https feed goes through a CONNECT tunnel,
        // the http calls go as forwarded requests, and the direct URL is absent.
        auto forwarded = through.asked();
        std::ranges::sort(forwarded);
        EXPECT_EQ(forwarded, (std::vector<std::string>{fmt::format("CONNECT 127.0.0.1:{}", feed.port()), "GET " + next,
                                                       "POST " + pair}));
        EXPECT_TRUE(other.requests().empty());
    }
}

TEST(HttpReasonPhrase, NamesTheStandardPhrases)
{
    EXPECT_EQ(http_reason_phrase(404), "Not Found");
    EXPECT_EQ(http_reason_phrase(503), "Service Unavailable");
    EXPECT_EQ(http_reason_phrase(429), "Too Many Requests");
    // A code without a standard phrase gives an empty phrase.
    EXPECT_EQ(http_reason_phrase(299), "");
}

}  // namespace
}  // namespace zelmar::platform
