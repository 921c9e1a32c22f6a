// The update's checks against a feed and a download served over HTTPS on
// loopback, through the program's HTTP client.

#include <gtest/gtest.h>

#include "fakes/recording_logger.h"
#include "platform/http_client.h"
#include "support/http_server.h"
#include "support/minisign_tool.h"
#include "updates/updates.h"

namespace zelmar::updates {
namespace {

using namespace std::chrono_literals;
using testing::HttpResponse;
using testing::HttpServer;
using testing::MinisignKeys;

// The path under the API base from which the updater fetches the release feed; publish serves JSON
// there.
constexpr std::string_view feed_path = "/api/v1/desktop/latest.json";
// Just over 300000 bytes, larger than the 100000-byte cap that the oversized case sets.
const std::string package = "\x7f" "ELF" + std::string(300000, 'p');

std::vector<std::string> take_messages()
{
    return testing::take_messages("zelmar_desktop::updates");
}

class ReleaseFeedRealTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { keys = new MinisignKeys(); }
    static void TearDownTestSuite() { delete keys; }
    // Clears what earlier tests logged, so each test sees only its own messages.
    void SetUp() override { testing::recording_logger().take(); }

    // The real client, trusting the test server's CA unless told otherwise,
    // with `adjust` applied to the options the updater chose.
    HttpClientFactory client(bool trust_test_ca = true,
                             std::function<void(platform::HttpClientOptions&)> adjust = {})
    {
        // The updater calls the factory with the options it picked. This lets `adjust` tell the
        // download client, which follows redirects, from the feed client, which does not.
        return [this, trust_test_ca, adjust](platform::HttpClientOptions options) {
            if (trust_test_ca)
                options.ca_file = server.ca_file();
            if (adjust)
                adjust(options);
            return platform::make_http_client(std::move(options));
        };
    }

    std::shared_ptr<Updates> make(HttpClientFactory make_client, std::string api_base = {})
    {
        // An empty api_base means this test's TLS server origin. The pubkey and
        // requireSignedVersion settings make the signed version part of the check.
        return Updates::create(api_base.empty() ? server.origin() : api_base,
                               {{"pubkey", keys->pubkey_base64()}, {"requireSignedVersion", true}},
                               {.make_client = std::move(make_client)});
    }

    void publish(std::string_view package_path)
    {
        // Announces 0.2.0 for linux-x86_64-bin, with a download URL on this server and a signature
        // whose trusted comment names 0.2.0. The doubled braces are fmt escapes for the literal
        // JSON braces.
        server.route("GET", std::string(feed_path),
                     HttpResponse::json(fmt::format(
                         R"({{"version":"0.2.0","platforms":{{"linux-x86_64-bin":{{"url":"{}","signature":"{}"}}}}}})",
                         server.url(package_path), keys->sign_base64(package, "timestamp:1\tversion:0.2.0"))));
    }

    static inline MinisignKeys* keys = nullptr;
    // Each test gets its own TLS server, so routes and recorded requests do not carry over.
    HttpServer server{HttpServer::Options{.tls = true}};
};

TEST_F(ReleaseFeedRealTest, FindsDownloadsThroughARedirectAndVerifies)
{
    publish("/download/0.2.0");
    server.route("GET", "/download/0.2.0",
                 HttpResponse{.status = 302, .headers = {{"Location", "/files/zelmar-desktop-0.2.0"}}});
    server.route("GET", "/files/zelmar-desktop-0.2.0",
                 HttpResponse{.status = 200, .headers = {{"Content-Type", "application/octet-stream"}}, .body = package});
    auto updates = make(client());
    auto checked = updates->check_for_update();
    ASSERT_TRUE(checked) << checked.error().text;
    EXPECT_TRUE(*checked);
    // Ready, with current version 0.1.0 and new version 0.2.0, once the download behind the
    // redirect has verified.
    EXPECT_EQ(updates->status(), (UpdateStatus{UpdateState::Ready, "0.1.0", "0.2.0"}));

    auto feed = server.requests(feed_path);
    ASSERT_EQ(feed.size(), 1u);
    EXPECT_EQ(feed[0].header("accept"), "application/json");
    EXPECT_EQ(feed[0].header("user-agent"), "zelmar-desktop/0.1.0 (linux)");
    // The feed request carries no authorization header.
    EXPECT_FALSE(feed[0].header("authorization"));
    auto download = server.requests("/files/zelmar-desktop-0.2.0");
    ASSERT_EQ(download.size(), 1u);
    EXPECT_EQ(download[0].header("accept"), "application/octet-stream");
}

TEST_F(ReleaseFeedRealTest, TheFeedItselfFollowsNoRedirect)
{
    // The feed answers with a redirect that must not be followed, so /elsewhere is never
    // requested.
    server.route("GET", std::string(feed_path), HttpResponse{.status = 301, .headers = {{"Location", "/elsewhere"}}});
    server.route("GET", "/elsewhere", HttpResponse::json(R"({"version":"0.2.0","url":"https://x/","signature":"s"})"));
    auto checked = make(client())->check_for_update();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text, "Could not fetch a valid release JSON from the remote");
    EXPECT_TRUE(server.requests("/elsewhere").empty());
}

TEST_F(ReleaseFeedRealTest, AServerThatIsNotTrustedOrNotOnHttpsIsNotAsked)
{
    publish("/pkg");
    // Without the test CA, TLS verification fails. The check's error is logged twice, under two
    // different message prefixes.
    auto untrusted = make(client(false))->check_for_update();
    ASSERT_FALSE(untrusted);
    auto logged = take_messages();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0], "failed to check for updates: " + untrusted.error().text);
    EXPECT_EQ(logged[1], "updates: check failed: " + untrusted.error().text);

    // A plain-HTTP server, whose origin must be refused before any request reaches it.
    HttpServer plain;
    plain.route("GET", std::string(feed_path), HttpResponse::json("{}"));
    auto on_http = make(client(), plain.origin())->check_for_update();
    ASSERT_FALSE(on_http);
    EXPECT_EQ(on_http.error().text, "The configured updater endpoint must use a secure protocol like `https`.");
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(ReleaseFeedRealTest, ATruncatedOversizedOrStalledDownloadFailsTheCheck)
{
    struct Case {
        std::string name;
        std::function<void()> serve;
        std::function<void(platform::HttpClientOptions&)> adjust;
    };
    // Each case breaks only the download: a body shorter than its Content-Length, a body over a
    // lowered size cap, or a response held back until a 1s low-speed limit fires. `adjust` changes
    // only the options with follow_redirects set, so the feed client keeps its defaults.
    const Case cases[] = {
        {"truncated",
         [&] {
             server.route("GET", "/pkg",
                          HttpResponse{.raw = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}",
                                                          package.size(), package.substr(0, 1000))});
         },
         {}},
        {"oversized",
         [&] { server.route("GET", "/pkg", HttpResponse{.status = 200, .body = package}); },
         [](platform::HttpClientOptions& options) {
             if (options.follow_redirects)
                 options.max_body_bytes = 100000;
         }},
        {"stalled",
         [&] { server.hold("GET", "/pkg"); },
         [](platform::HttpClientOptions& options) {
             if (options.follow_redirects)
                 options.low_speed_time = 1s;
         }},
    };
    for (const auto& [name, serve, adjust] : cases) {
        SCOPED_TRACE(name);
        publish("/pkg");
        serve();
        auto updates = make(client(true, adjust));
        auto checked = updates->check_for_update();
        ASSERT_FALSE(checked);
        EXPECT_EQ(take_messages().back(), "updates: check failed: " + checked.error().text);
        // Failed, with no new version recorded.
        EXPECT_EQ(updates->status(), (UpdateStatus{UpdateState::Failed, "0.1.0", std::nullopt}));
        // Answers any held /pkg request with "done" so the server is not left waiting before the
        // next case.
        server.release("/pkg", HttpResponse::text("done"));
    }
}

}  // namespace
}  // namespace zelmar::updates
