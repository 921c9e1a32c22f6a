#include "platform/http_client.h"

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "support/http_server.h"

namespace zelmar::platform {
namespace {

using testing::HttpResponse;
using testing::HttpServer;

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
        EXPECT_EQ(answer->header("x-seen").value_or(""), c.method);

        auto seen = server.requests("/echo").back();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.target, "/echo?wait=25");
        EXPECT_EQ(seen.header("x-workstation-token").value_or(""), "t0k3n");
        EXPECT_EQ(seen.header("user-agent").value_or(""), "zelmar-test/1");
        EXPECT_EQ(seen.body, c.body.value_or(""));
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
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAsked)
{
    HttpServer server;
    server.route("GET", "/moved", HttpResponse::text("", 302).with_header("Location", "/there"));
    server.route("GET", "/there", HttpResponse::text("arrived"));

    auto answer = client()->send({.url = server.url("/moved"), .headers = {{"X-Workstation-Token", "secret"}}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 302);
    EXPECT_TRUE(server.requests("/there").empty());

    answer = client({.follow_redirects = true})->send({.url = server.url("/moved")});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "arrived");
}

TEST(HttpClient, TheBodysPiecesAreShownAsTheyArriveAndMakeTheBodyExactly)
{
    HttpServer server;
    const std::string large(3'000'000, 'L');
    server.route("GET", "/large", HttpResponse::text(large));
    HttpResponse chunked;
    chunked.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
    server.route("GET", "/chunked", chunked);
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
        if (body.size() > 1'000'000)
            EXPECT_GT(pieces, 1u) << "pieces as they arrive, not the whole body at the end";
    }

    // Past the cap, the pieces shown are those the body took before it.
    std::string seen;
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
    truncated.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc";
    server.route("GET", "/truncated", truncated);
    HttpResponse chunked_big;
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

    auto http = client({.max_body_bytes = 1000});
    struct Case { std::string_view path; int status; };
    for (auto [path, status] : {Case{"/cut", 503}, Case{"/big", 400}, Case{"/moved", 307}}) {
        SCOPED_TRACE(path);
        auto answer = http->send({.url = server.url(path)});
        ASSERT_TRUE(answer) << answer.error().text;
        EXPECT_EQ(answer->status, status);
        EXPECT_EQ(answer->body, "");
    }
    auto cut_answer = http->send({.url = server.url("/cut")});
    ASSERT_TRUE(cut_answer);
    EXPECT_EQ(cut_answer->header("retry-after").value_or(""), "5");
}

TEST(HttpClient, ALongPollEndsAtItsTimeOutOrAtOnceWhenStopped)
{
    HttpServer server;
    server.hold("GET", "/next");
    auto http = client();

    auto answer = http->send({.url = server.url("/next"), .timeout = std::chrono::milliseconds(300)});
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().text, "cancelled");

    std::stop_source stop;
    auto pending = std::async(std::launch::async, [&] {
        return http->send({.url = server.url("/next"), .timeout = std::chrono::seconds(120), .stop = stop.get_token()});
    });
    ASSERT_TRUE(server.wait_for("/next", 2));
    stop.request_stop();
    auto stopped = pending.get();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text, "cancelled");
    server.release("/next", HttpResponse::text("late"));
}

// The times the calling thread went to sleep and was woken while it sent.
long wake_ups_of(const std::function<void()>& send)
{
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    send();
    getrusage(RUSAGE_THREAD, &after);
    return after.ru_nvcsw - before.ru_nvcsw;
}

TEST(HttpClient, ALongPollThatTheServerHoldsWakesNothingWhileItWaits)
{
    // A held long poll ends here at its own time-out, eight seconds on; a
    // transfer loop that woke to look around (as a once-a-second tick would)
    // sleeps and wakes once per look. Waking on curl's timer alone leaves the
    // few sleeps of the connection and the one long wait.
    HttpServer server;
    server.hold("GET", "/next");
    auto http = client();
    const auto held = std::chrono::seconds(8);
    std::optional<Result<platform::HttpResponse>> answer;
    const long wake_ups = wake_ups_of([&] { answer = http->send({.url = server.url("/next"), .timeout = held}); });
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_NE(answer->error().text, "cancelled");
    EXPECT_LT(wake_ups, held.count()) << "the thread woke while nothing came";
    server.release("/next", HttpResponse::text("late"));
}

TEST(HttpClient, NoServerIsAOneLineError)
{
    std::string url;
    {
        HttpServer gone;
        url = gone.url("/");
    }
    auto answer = client({.connect_timeout = std::chrono::seconds(2)})->send({.url = url});
    ASSERT_FALSE(answer);
    EXPECT_FALSE(answer.error().text.empty());
    EXPECT_EQ(answer.error().text.find('\n'), std::string::npos);
}

TEST(HttpClient, HttpsTrustsTheGivenCaAndNothingElse)
{
    HttpServer server({.tls = true});
    server.route("GET", "/latest.json", HttpResponse::json("{}"));

    auto trusted = client({.ca_file = server.ca_file()})->send({.url = server.url("/latest.json")});
    ASSERT_TRUE(trusted) << trusted.error().text;
    EXPECT_EQ(trusted->body, "{}");

    auto untrusted = client()->send({.url = server.url("/latest.json")});
    EXPECT_FALSE(untrusted);
}

TEST(HttpClient, RefusesWhatItCannotSend)
{
    EXPECT_FALSE(make_http_client({.proxy = "http://[::1"}));
    auto http = client();
    auto answer = http->send({.url = "file:///etc/passwd"});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text, "unsupported address scheme \"file\"");
    answer = http->send({.method = "PATCH", .url = "http://127.0.0.1:9/"});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text, "unsupported method PATCH");
}

TEST(HttpReasonPhrase, NamesTheStandardPhrases)
{
    EXPECT_EQ(http_reason_phrase(404), "Not Found");
    EXPECT_EQ(http_reason_phrase(503), "Service Unavailable");
    EXPECT_EQ(http_reason_phrase(429), "Too Many Requests");
    EXPECT_EQ(http_reason_phrase(299), "");
}

}  // namespace
}  // namespace zelmar::platform
