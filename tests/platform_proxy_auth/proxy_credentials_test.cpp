// The HTTP client through a proxy that the options name with credentials, in
// a test binary of its own: after this test, LeakSanitizer's check at the
// process's exit (GCC 12) meets a thread's dynamic thread storage that it
// cannot read and ends the process with a fatal error, so this binary runs
// without the leak check (ASan's other checks stay).

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "support/http_server.h"
#include "support/recording_proxy.h"

namespace zelmar::platform {
namespace {

using testing::HttpResponse;
using testing::HttpServer;
using testing::RecordingProxy;

std::unique_ptr<HttpClient> client(HttpClientOptions options)
{
    options.user_agent = "zelmar-test/1";
    auto made = make_http_client(std::move(options));
    EXPECT_TRUE(made) << (made ? "" : made.error().text);
    return made ? std::move(*made) : nullptr;
}

TEST(HttpClient, AProxyThatTheOptionsNameCarriesEveryRequestWithItsCredentials)
{
    HttpServer site;
    site.route("GET", "/", HttpResponse::text("through"));
    HttpServer feed({.tls = true});
    feed.route("GET", "/latest.json", HttpResponse::json("{}"));
    RecordingProxy proxy;
    proxy.require_credentials("pr@ctice", "s3cret");
    const auto with_credentials = fmt::format("http://pr%40ctice:s3cret@127.0.0.1:{}", proxy.port());

    // A tunnel's challenge, then that of a plain request passed on.
    auto http = client({.proxy = with_credentials, .ca_file = feed.ca_file()});
    auto secure = http->send({.url = feed.url("/latest.json")});
    ASSERT_TRUE(secure) << secure.error().text;
    EXPECT_EQ(secure->status, 200);
    auto plain = http->send({.url = site.url("/")});
    ASSERT_TRUE(plain) << plain.error().text;
    EXPECT_EQ(plain->status, 200);
    EXPECT_EQ(plain->body, "through");
    std::vector<std::string> forwarded;
    for (const auto& request : proxy.requests())
        if (request.header("proxy-authorization"))
            forwarded.push_back(request.method + " " + request.target);
    EXPECT_EQ(forwarded, (std::vector<std::string>{fmt::format("CONNECT 127.0.0.1:{}", feed.port()), "GET " + site.url("/")}));

    // Without them the proxy's refusal is the answer; nothing reaches the site.
    auto refused = client({.proxy = fmt::format("127.0.0.1:{}", proxy.port())})->send({.url = site.url("/")});
    ASSERT_TRUE(refused) << refused.error().text;
    EXPECT_EQ(refused->status, 407);
    EXPECT_EQ(site.requests().size(), 1u);
}

}  // namespace
}  // namespace zelmar::platform
