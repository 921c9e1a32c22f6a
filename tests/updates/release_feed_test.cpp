/*
 * Tests ReleaseFeed, which asks a release feed for the newest release and then downloads and
 * verifies that release's package, using a fake HTTP client and a recording logger. Each test
 * builds a new ReleaseFeed through the fixture's feed(), whose client factory is made from the
 * fixture's current http fake, so a case that replaces http before calling feed() sees only its
 * own requests. The fetch tests check the request's shape and how each kind of answer becomes a
 * release, no release, or an error text, together with the log lines under the updates target. The
 * download tests check the redirect and size limits, signature verification and the rules on the
 * URL's scheme.
 */
#include "updates/release_feed.h"

#include <gtest/gtest.h>

#include "fakes/fake_http_client.h"
#include "fakes/recording_logger.h"
#include "support/minisign_tool.h"

namespace zelmar::updates {
namespace {

using testing::MinisignKeys;

constexpr std::string_view feed_url = "https://api.zelmar.be/api/v1/desktop/latest.json";
constexpr std::string_view package_url = "https://dl.zelmar.be/zelmar-desktop-0.2.0";
// The log target that take_logged keeps; records under any other target are dropped.
constexpr std::string_view target = "zelmar_desktop::updates";

// Builds a response with only status and body set; the body defaults to empty, as the 204 and
// error-status cases need.
platform::HttpResponse answer(int status, std::string body = {})
{
    return platform::HttpResponse{.status = status, .body = std::move(body)};
}

// One log record cut down to what the tests compare; the defaulted equality lets whole vectors of
// records be compared with EXPECT_EQ.
struct Logged {
    log::Level level;
    std::string message;
    bool operator==(const Logged&) const = default;
};

// Drains every recorded log record and keeps those under target in the order they were logged;
// taking also clears them, so a later call sees only newer records.
std::vector<Logged> take_logged()
{
    std::vector<Logged> out;
    for (auto& record : testing::recording_logger().take())
        if (record.target == target)
            out.push_back({record.level, record.message});
    return out;
}

class ReleaseFeedTest : public ::testing::Test {
protected:
    // The key pair is made once for the whole suite and shared by every test through the static
    // keys pointer, then freed when the suite ends.
    static void SetUpTestSuite() { keys = new MinisignKeys(); }
    static void TearDownTestSuite() { delete keys; }

    // Takes and discards records left by earlier tests, so take_logged sees only this test's
    // records.
    void SetUp() override { testing::recording_logger().take(); }

    // A feed at current version 0.1.0 that checks against the suite's public key; the client
    // factory is made from http as it is at this call, so a case must replace http before calling
    // feed(), not after.
    ReleaseFeed feed(bool require_signed_version = true)
    {
        return ReleaseFeed(ReleaseFeedOptions{
            .settings = {.pubkey = keys->pubkey_base64(), .require_signed_version = require_signed_version},
            .user_agent = "zelmar-desktop/0.1.0 (linux)",
            .current_version = "0.1.0",
            .make_client = testing::client_factory(http),
        });
    }

    // A manifest with a single top-level url and signature; the default signature is opaque text
    // that fetch_release hands back unchanged, as the first test expects.
    std::string manifest(std::string_view version, std::string_view signature = "c2ln") const
    {
        // The doubled braces are fmt escapes for the literal braces of the JSON object.
        return fmt::format(R"({{"version":"{}","url":"{}","signature":"{}"}})", version, package_url, signature);
    }

    // A ReleaseInfo pointing at package_url, for the download tests that sign their own package
    // bytes.
    ReleaseInfo release(std::string version, std::string signature) const
    {
        return ReleaseInfo{.version = std::move(version), .url = std::string(package_url), .signature = std::move(signature)};
    }

    static inline MinisignKeys* keys = nullptr;
    std::shared_ptr<testing::FakeHttpClient> http = std::make_shared<testing::FakeHttpClient>();
    // Parsed once per fixture; the dereference relies on feed_url being a valid URL.
    Url feed_address = *Url::parse(feed_url);
};

TEST_F(ReleaseFeedTest, AsksTheFeedForJsonWithoutCredentialsOrRedirects)
{
    http->answer_for(std::string(feed_url), answer(200, manifest("0.2.0")));
    auto got = feed().fetch_release(feed_address);
    ASSERT_TRUE(got) << got.error().text;
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->version, "0.2.0");
    EXPECT_EQ((*got)->url, package_url);
    EXPECT_EQ((*got)->signature, "c2ln");

    // Exactly one request and one client: the fetch neither retries nor opens a second connection.
    auto sent = http->sent();
    ASSERT_EQ(sent.size(), 1u);
    auto made = http->made();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].url, feed_url);
    // Accept is the only header, so no Authorization or other credential goes to the feed.
    ASSERT_EQ(sent[0].headers.size(), 1u);
    EXPECT_EQ(sent[0].headers[0].name, "Accept");
    EXPECT_EQ(sent[0].headers[0].value, "application/json");
    EXPECT_FALSE(sent[0].body);
    EXPECT_EQ(made[0].user_agent, "zelmar-desktop/0.1.0 (linux)");
    // Redirects are off for the feed, unlike the package download tested below.
    EXPECT_FALSE(made[0].follow_redirects);
    EXPECT_EQ(made[0].connect_timeout, std::chrono::seconds(10));
    EXPECT_EQ(made[0].timeout, std::chrono::seconds(30));
}

TEST_F(ReleaseFeedTest, TellsEveryFeedAnswerApart)
{
    struct Case {
        Result<platform::HttpResponse> response;
        std::string want;  // the release's version, "none", or the error
        std::vector<Logged> logged;
    };
    // The error text for a manifest that has a platforms map but none of this build's keys in it.
    const std::string not_found = "None of the fallback platforms `[\"linux-x86_64-bin\", \"linux-x86_64\"]` were "
                                  "found in the response `platforms` object";
    // A release counts only when its version is newer than 0.1.0 by semver precedence. Leading v's
    // are dropped, so vv0.1.1 reads as 0.1.1, and a pre-release of 0.1.0 is older. 0.1.0+build.2
    // counts as newer because build metadata orders above the bare version. A 204 means no
    // release, and any 2xx such as 201 is read as a manifest, while 302 and 404 are errors. A body
    // that is not JSON errors without a log line, but JSON of the wrong shape also logs a failure
    // to deserialize.
    const Case cases[] = {
        {answer(204), "none", {}},
        {answer(200, manifest("0.1.0")), "none", {}},
        {answer(200, manifest("v0.0.9")), "none", {}},
        {answer(200, manifest("0.1.0-rc.1")), "none", {}},
        {answer(200, manifest("vv0.1.1")), "0.1.1", {}},
        {answer(200, manifest("0.1.0+build.2")), "0.1.0+build.2", {}},
        {answer(201, manifest("1.0.0")), "1.0.0", {}},
        // Nothing newer: the platform entry is not looked for.
        {answer(200, R"({"version":"0.1.0","platforms":{"windows-x86_64":{"url":"https://x/","signature":"s"}}})"),
         "none",
         {}},
        {answer(200, R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"https://x/","signature":"s"}}})"),
         not_found,
         {}},
        {fail("Could not resolve host: api.zelmar.be"),
         "Could not resolve host: api.zelmar.be",
         {{log::Level::Error, "failed to check for updates: Could not resolve host: api.zelmar.be"}}},
        {answer(404, "not here"),
         "Could not fetch a valid release JSON from the remote",
         {{log::Level::Error, "update endpoint did not respond with a successful status code"}}},
        {answer(302), "Could not fetch a valid release JSON from the remote",
         {{log::Level::Error, "update endpoint did not respond with a successful status code"}}},
        {answer(200, "<html>"), "error decoding response body: expected value at line 1 column 1", {}},
        {answer(200, ""), "error decoding response body: EOF while parsing a value at line 1 column 1", {}},
        {answer(200, R"({"version":"0.2.0"})"),
         "the `url` field was not set on the updater response",
         {{log::Level::Error,
           "failed to deserialize update response: the `url` field was not set on the updater response"}}},
        {answer(200, R"({"version":"0.2","url":"https://x/","signature":"s"})"),
         "invalid semantic version \"0.2\": it does not have the form major.minor.patch",
         {{log::Level::Error, "failed to deserialize update response: invalid semantic version \"0.2\": it does not "
                              "have the form major.minor.patch"}}},
        {answer(200, R"({"version":"0.2.0","version":"0.3.0","url":"https://x/","signature":"s"})"),
         "duplicate field `version`",
         {{log::Level::Error, "failed to deserialize update response: duplicate field `version`"}}},
        {answer(200, "[]"),
         "invalid type: sequence, expected struct ReleaseManifest",
         {{log::Level::Error, "failed to deserialize update response: invalid type: sequence, expected struct "
                              "ReleaseManifest"}}},
    };
    // Each case gets a new fake, so requests and queued answers do not carry over from one case to
    // the next.
    for (const auto& [response, want, logged] : cases) {
        // Traces the response body, or the transport error's text when the response is itself a
        // failure.
        SCOPED_TRACE(response ? response->body : response.error().text);
        http = std::make_shared<testing::FakeHttpClient>();
        http->answer_for(std::string(feed_url), response);
        auto got = feed().fetch_release(feed_address);
        // Folds the three outcomes into one string: the error text, "none" when there is no newer
        // release, or the release's version.
        EXPECT_EQ(got ? (*got ? (*got)->version : "none") : got.error().text, want);
        EXPECT_EQ(take_logged(), logged);
    }
}

TEST_F(ReleaseFeedTest, DownloadsFollowingRedirectsWithinLimits)
{
    // The bytes served as the package; the signature below is made over exactly these bytes.
    const std::string package = "\x7f" "ELF new program";
    http->answer_for(std::string(package_url), answer(200, package));
    // The signature's comment names version 0.2.0, the same version the ReleaseInfo announces.
    auto info = release("0.2.0", keys->sign_base64(package, "timestamp:1\tversion:0.2.0"));
    auto got = feed().download_package(info);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, package);

    auto sent = http->sent();
    ASSERT_EQ(sent.size(), 1u);
    auto made = http->made();
    ASSERT_EQ(made.size(), 1u);
    ASSERT_EQ(sent[0].headers.size(), 1u);
    EXPECT_EQ(sent[0].headers[0].value, "application/octet-stream");
    EXPECT_TRUE(made[0].follow_redirects);
    // The body cap must lie between 64 << 20 = 67,108,864 bytes (64 MiB) and 1 << 30 =
    // 1,073,741,824 bytes (1 GiB).
    EXPECT_GE(made[0].max_body_bytes, std::size_t{64} << 20);
    EXPECT_LE(made[0].max_body_bytes, std::size_t{1} << 30);
    // Both halves of the low-speed limit must be set, with a nonzero byte count and a nonzero
    // time.
    EXPECT_GT(made[0].low_speed_bytes, 0u);
    EXPECT_GT(made[0].low_speed_time, std::chrono::seconds(0));
    EXPECT_TRUE(take_logged().empty());
}

TEST_F(ReleaseFeedTest, ADownloadThatFailsOrDoesNotVerifyGivesNoPackage)
{
    const std::string package = "\x7f" "ELF new program";
    // Signed once for all cases; each case changes only the URL or what the server answers.
    const auto signature = keys->sign_base64(package, "version:0.2.0");
    struct Case {
        std::string url;
        Result<platform::HttpResponse> response;
        std::string want;
    };
    // A body one byte short and a body one byte longer fail the same signature check, and a file:
    // URL is refused for its scheme before any request is made.
    const Case cases[] = {
        {std::string(package_url), answer(404), "Download request failed with status: 404 Not Found"},
        {std::string(package_url), answer(500), "Download request failed with status: 500 Internal Server Error"},
        {std::string(package_url), fail("transfer closed with 10 bytes remaining to read"),
         "transfer closed with 10 bytes remaining to read"},
        {std::string(package_url), answer(200, package.substr(0, package.size() - 1)),
         "the signature does not match the signed data"},
        {std::string(package_url), answer(200, package + "!"), "the signature does not match the signed data"},
        {"file:///etc/passwd", answer(200, package),
         "the update download URL file:///etc/passwd is neither an https nor an http address"},
    };
    // Each case uses a new fake and a new feed, so a case sees only its own answer.
    for (const auto& [url, response, want] : cases) {
        SCOPED_TRACE(want);
        http = std::make_shared<testing::FakeHttpClient>();
        http->answer_for(url, response);
        auto info = release("0.2.0", signature);
        info.url = url;
        auto got = feed().download_package(info);
        EXPECT_EQ(got ? std::string("a package") : got.error().text, want);
    }
    // Only the last case's fake is still held here; that case is the file: URL, and it must have
    // sent no request.
    EXPECT_TRUE(http->sent().empty()) << "a file: URL is not asked for";
}

TEST_F(ReleaseFeedTest, APlainHttpDownloadIsWarnedOfAndStillVerified)
{
    const std::string package = "\x7f" "ELF new program";
    const std::string url = "http://dl.zelmar.be/zelmar-desktop-0.2.0";
    http->answer_for(url, answer(200, package));
    auto info = release("0.2.0", keys->sign_base64(package, "version:0.2.0"));
    info.url = url;
    EXPECT_TRUE(feed().download_package(info));
    // A plain http URL only draws a warning, and the download still succeeds.
    EXPECT_EQ(take_logged(), (std::vector<Logged>{{log::Level::Warn, "the update download URL " + url +
                                                                         " does not use the `https` protocol"}}));

    // A signature over other bytes makes the same http download fail, so the warning does not skip
    // verification.
    info.signature = keys->sign_base64("another program", "version:0.2.0");
    auto tampered = feed().download_package(info);
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error().text, "the signature does not match the signed data");
}

}  // namespace
}  // namespace zelmar::updates
