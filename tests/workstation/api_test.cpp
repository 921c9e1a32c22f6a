/*
 * Unit tests of the workstation API client and its helpers, run without a network: the displayed
 * text of ApiError, the retry_delays schedule, check_response, send_report, the computer name and
 * the user agent. ApiClient is handed a FakeHttpClient that returns queued answers in order (or
 * `otherwise` once they run out) and records every request. Tests then read back sent() or count()
 * to check each call's method, URL, headers, body and timeout. send_report is driven with a
 * ManualClock, whose recorded sleeps are compared with the expected schedule.
 */
#include "workstation/api.h"

#include <gtest/gtest.h>

#include "fakes/fake_http_client.h"
#include "fakes/manual_clock.h"
#include "fakes/scoped_env.h"

namespace zelmar::workstation {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpClient;
using testing::header_of;

// Returns the text an error shows, used by the check_response table.
std::string shown(const ApiError& error)
{
    return error.text();
}

// With no status, text() is "no answer: " followed by the transport message. With a status it is
// "HTTP n", followed by the detail only when there is one. The message with its reason phrase
// never shows.
TEST(ApiError, DisplaysByWhatTheAnswerHeld)
{
    struct Case { ApiError error; std::string_view want; };
    const Case cases[] = {
        {ApiError::from_transport("Connection refused"), "no answer: Connection refused"},
        {{"HTTP 503 Service Unavailable", std::nullopt, 503}, "HTTP 503"},
        {{"HTTP 400 Bad Request", "invalid_code", 400}, "HTTP 400 invalid_code"},
    };
    for (const auto& [error, want] : cases)
        EXPECT_EQ(error.text(), want);
}

// The policy's fields act as first wait, longest wait and total budget. Waits double from the
// first, are capped at the longest, and stop before their sum would pass the budget.
TEST(RetryDelays, DoubleUpToTheLongestWaitWithinTheBudget)
{
    auto seconds = [](const RetryPolicy& policy) {
        std::vector<long> out;
        for (auto wait : retry_delays(policy))
            out.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
        return out;
    };
    // 1+2+4+8+16 = 31, then eight capped 30 s waits bring the total to 271. A ninth would make
    // 301, past API_RETRY's budget, so there are 13 waits.
    EXPECT_EQ(seconds(API_RETRY), (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30, 30, 30, 30, 30, 30}));
    long sum = 0;
    for (long wait : seconds(API_RETRY))
        sum += wait;
    EXPECT_EQ(sum, 271);
    // The budget counts inclusively: a 1 s first wait fits a 1 s budget exactly. A 2 s first wait
    // does not fit it, so no retry is made at all.
    EXPECT_EQ(seconds({1s, 30s, 1s}), std::vector<long>{1});
    EXPECT_EQ(seconds({2s, 30s, 1s}), std::vector<long>{});
    // A print result: five tries, 2, 4, 8 and 16 s apart.
    EXPECT_EQ(seconds({2s, 16s, 30s}), (std::vector<long>{2, 4, 8, 16}));
}

// A no-answer keeps the transport text as its message. An error status keeps "HTTP n" with its
// reason phrase in message. The detail is shown only when the whole body parses as a JSON object
// whose detail is a string. Surrounding whitespace and extra fields are accepted (the 409 case),
// while a nested or null detail, an array body, trailing text or truncated JSON all show only the
// status.
TEST(CheckResponse, AnErrorAnswerKeepsItsStatusAndAStringDetailOnly)
{
    struct Case { FakeHttpClient::Answer sent; std::string_view want; std::string_view message; };
    const Case cases[] = {
        {FakeHttpClient::no_answer("Operation timed out after 30000 milliseconds"),
         "no answer: Operation timed out after 30000 milliseconds", "Operation timed out after 30000 milliseconds"},
        {FakeHttpClient::json(R"({"detail":"invalid_code"})", 400), "HTTP 400 invalid_code", "HTTP 400 Bad Request"},
        {FakeHttpClient::json(R"( {"detail":"x","other":[1]} )", 409), "HTTP 409 x", "HTTP 409 Conflict"},
        {FakeHttpClient::json(R"({"detail":{"code":"x"}})", 400), "HTTP 400", "HTTP 400 Bad Request"},
        {FakeHttpClient::json(R"({"detail":null})", 400), "HTTP 400", "HTTP 400 Bad Request"},
        {FakeHttpClient::json(R"(["detail"])", 400), "HTTP 400", "HTTP 400 Bad Request"},
        {FakeHttpClient::json(R"({"detail":"x"} trailing)", 400), "HTTP 400", "HTTP 400 Bad Request"},
        {FakeHttpClient::json(R"({"detail":"x")", 400), "HTTP 400", "HTTP 400 Bad Request"},
        {FakeHttpClient::status(502, "<html><h1>Bad Gateway</h1></html>"), "HTTP 502", "HTTP 502 Bad Gateway"},
        {FakeHttpClient::status(404), "HTTP 404", "HTTP 404 Not Found"},
        {FakeHttpClient::status(301), "HTTP 301", "HTTP 301 Moved Permanently"},
    };
    for (const auto& [sent, want, message] : cases) {
        SCOPED_TRACE(want);
        auto checked = check_response(sent);
        ASSERT_FALSE(checked);
        EXPECT_EQ(shown(checked.error()), want);
        EXPECT_EQ(checked.error().message, message);
    }
    // Every status from 200 up to 299 passes, and the body is kept as it came.
    for (int status : {200, 201, 204, 299}) {
        auto passed = check_response(FakeHttpClient::status(status, "{}"));
        ASSERT_TRUE(passed) << status;
        EXPECT_EQ(passed->body, "{}");
    }
}

// The base ends in a doubled slash, and every expected URL shows it trimmed to the host.
class ApiClientTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
    ApiClient api{"https://api.zelmar.be//", http};

    // Expects exactly one request. If none was sent it returns an empty request, so the caller's
    // checks fail without reading an empty vector.
    platform::HttpRequest only_request()
    {
        auto sent = http->sent();
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? platform::HttpRequest{} : sent.back();
    }
};

// Each case builds its own client, so only its own request is recorded. The headers must be
// exactly the token header, then Content-Type only when there is a body, in that order. Only the
// two long polls set a per-request timeout, 40 s for wait=25, and every other call leaves it
// unset.
TEST_F(ApiClientTest, FormsEveryRequestTheSameWay)
{
    struct Case {
        std::string_view name;
        std::function<void(const ApiClient&)> call;
        std::string_view method, url;
        std::optional<std::string_view> token_header;
        std::optional<std::string_view> body;
        std::optional<std::chrono::milliseconds> timeout;
    };
    const std::optional<std::string> none;
    // Bodies are compared as strings, and keys come out sorted even where the call gave them in
    // another order, as post_chip_read and report_printers show. A job id is percent-encoded as a
    // single path segment, including '/', '?', '=' and dots, so "..%2F.." and "%2E%2E" cannot move
    // up the path.
    const Case cases[] = {
        {"pair", [&](auto& a) { (void)a.pair("ABCD1234", std::string("Desk 1")); }, "POST",
         "https://api.zelmar.be/api/v1/workstations/pair", std::nullopt,
         R"({"computer_name":"Desk 1","pairing_code":"ABCD1234"})", std::nullopt},
        {"pair without a name", [&](auto& a) { (void)a.pair("ABCD1234", none); }, "POST",
         "https://api.zelmar.be/api/v1/workstations/pair", std::nullopt,
         R"({"computer_name":null,"pairing_code":"ABCD1234"})", std::nullopt},
        {"workstation_self", [](auto& a) { (void)a.workstation_self("tok"); }, "GET",
         "https://api.zelmar.be/api/v1/workstations/me", "X-Workstation-Token", std::nullopt, std::nullopt},
        {"revoke_workstation", [](auto& a) { (void)a.revoke_workstation("tok"); }, "DELETE",
         "https://api.zelmar.be/api/v1/workstations/me", "X-Workstation-Token", std::nullopt, std::nullopt},
        {"set_signed_in", [](auto& a) { (void)a.set_signed_in("tok", std::string("member-jwt")); }, "PUT",
         "https://api.zelmar.be/api/v1/workstations/me/signed-in", "X-Workstation-Token",
         R"({"access_token":"member-jwt"})", std::nullopt},
        {"set_signed_in, signed out", [&](auto& a) { (void)a.set_signed_in("tok", none); }, "PUT",
         "https://api.zelmar.be/api/v1/workstations/me/signed-in", "X-Workstation-Token", R"({"access_token":null})",
         std::nullopt},
        {"post_chip_read",
         [](auto& a) { (void)a.post_chip_read("tok", {{"photo", nullptr}, {"identity_file", "AQI="}}); }, "POST",
         "https://api.zelmar.be/api/v1/card-reads/chip", "X-Workstation-Token",
         R"({"identity_file":"AQI=","photo":null})", std::nullopt},
        {"report_chip_unreadable", [](auto& a) { (void)a.report_chip_unreadable("tok"); }, "POST",
         "https://api.zelmar.be/api/v1/workstations/me/chip-unreadable", "X-Workstation-Token", std::nullopt,
         std::nullopt},
        {"report_printers",
         [](auto& a) { (void)a.report_printers("tok", nlohmann::json::array({{{"label", "P"}, {"key", "usb:1"}}})); },
         "PUT", "https://api.zelmar.be/api/v1/workstations/me/printers", "X-Workstation-Token",
         R"({"devices":[{"key":"usb:1","label":"P"}]})", std::nullopt},
        {"report_printers, none", [](auto& a) { (void)a.report_printers("tok", nlohmann::json::array()); }, "PUT",
         "https://api.zelmar.be/api/v1/workstations/me/printers", "X-Workstation-Token", R"({"devices":[]})",
         std::nullopt},
        {"next_print_job", [](auto& a) { (void)a.next_print_job("tok", 25); }, "GET",
         "https://api.zelmar.be/api/v1/workstations/me/print-jobs/next?wait=25", "X-Workstation-Token", std::nullopt,
         40s},
        {"report_print_result", [&](auto& a) { (void)a.report_print_result("tok", "job-7", none); }, "POST",
         "https://api.zelmar.be/api/v1/workstations/me/print-jobs/job-7/result", "X-Workstation-Token",
         R"({"status":"printed"})", std::nullopt},
        {"report_print_result, failed",
         [](auto& a) { (void)a.report_print_result("tok", "job-7", std::string("paper out")); }, "POST",
         "https://api.zelmar.be/api/v1/workstations/me/print-jobs/job-7/result", "X-Workstation-Token",
         R"({"error":"paper out","status":"failed"})", std::nullopt},
        {"report_print_result, an id that is no segment",
         [&](auto& a) { (void)a.report_print_result("tok", "../../me?x=1", none); }, "POST",
         "https://api.zelmar.be/api/v1/workstations/me/print-jobs/..%2F..%2Fme%3Fx%3D1/result", "X-Workstation-Token",
         R"({"status":"printed"})", std::nullopt},
        {"report_print_result, a dot segment", [&](auto& a) { (void)a.report_print_result("tok", "..", none); },
         "POST", "https://api.zelmar.be/api/v1/workstations/me/print-jobs/%2E%2E/result", "X-Workstation-Token",
         R"({"status":"printed"})", std::nullopt},
        {"next_desktop_pushes", [](auto& a) { (void)a.next_desktop_pushes("dev", 25); }, "GET",
         "https://api.zelmar.be/api/v1/comms/desktop-devices/me/next?wait=25", "X-Desktop-Device-Token",
         std::nullopt, 40s},
        {"delete_desktop_device", [](auto& a) { (void)a.delete_desktop_device("dev"); }, "DELETE",
         "https://api.zelmar.be/api/v1/comms/desktop-devices/me", "X-Desktop-Device-Token", std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = std::make_shared<FakeHttpClient>();
        ApiClient api("https://api.zelmar.be//", client);
        // The call's result is ignored, because the fake has no queued answer to give; only the
        // request formed is checked.
        c.call(api);
        auto sent = client->sent();
        ASSERT_EQ(sent.size(), 1u);
        const auto& request = sent[0];
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.url, c.url);
        std::vector<std::string> names;
        for (const auto& header : request.headers)
            names.push_back(header.name);
        std::vector<std::string> want_names;
        // The desktop device calls send the device token under their own header name, and all
        // other calls send the workstation token.
        if (c.token_header) {
            want_names.emplace_back(*c.token_header);
            // The token exactly, without a prefix.
            EXPECT_EQ(header_of(request, *c.token_header), c.name.starts_with("next_desktop") ||
                                                                   c.name.starts_with("delete_desktop")
                                                               ? "dev"
                                                               : "tok");
        }
        if (c.body) {
            want_names.emplace_back("Content-Type");
            EXPECT_EQ(header_of(request, "Content-Type"), "application/json");
        }
        // The names are compared as an ordered list, so an extra header or a swapped order fails
        // the case.
        EXPECT_EQ(names, want_names);
        EXPECT_EQ(request.body, c.body ? std::optional<std::string>(*c.body) : std::nullopt);
        // The timeout is only set on the long-poll requests.
        EXPECT_EQ(request.timeout, c.timeout);
    }
}

// Any number of trailing slashes is stripped, while the /zelmar prefix is kept and the API path is
// appended after it.
TEST_F(ApiClientTest, ABaseWithAPathPrefixKeepsIt)
{
    ApiClient prefixed("http://127.0.0.1:8000/zelmar///", http);
    EXPECT_EQ(prefixed.base(), "http://127.0.0.1:8000/zelmar");
    (void)prefixed.workstation_self("tok");
    EXPECT_EQ(only_request().url, "http://127.0.0.1:8000/zelmar/api/v1/workstations/me");
}

// A 2xx body that is not the expected record fails with no status and the decoding text, and
// retryable() reports it as worth retrying. This covers an empty body, a missing id, HTML,
// truncated JSON and a duplicate key.
TEST_F(ApiClientTest, AnAnswerThatIsNotTheRecordIsNoAnswer)
{
    const std::string_view bodies[] = {"", R"({"name":"Desk","scopes":[]})", "<html></html>", R"({"id":"w")",
                                       R"({"id":"w","id":"v","scopes":[]})"};
    for (auto body : bodies) {
        SCOPED_TRACE(body);
        http->answers = {FakeHttpClient::json(std::string(body))};
        auto got = api.workstation_self("tok");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().status, std::nullopt);
        EXPECT_EQ(got.error().text(), "no answer: error decoding response body");
        EXPECT_TRUE(got.error().retryable());
    }
    // Unknown fields are ignored, however deeply nested.
    http->answers = {FakeHttpClient::json(R"({"id":"w1","scopes":["a"],"extra":{"deep":[1,2]}})")};
    auto self = api.workstation_self("tok");
    ASSERT_TRUE(self);
    EXPECT_EQ(self->id, "w1");
    // Pairing accepts 201 as a success.
    http->answers = {FakeHttpClient::json(R"({"token":"t","workstation":{"id":"w","scopes":[]}})", 201)};
    auto paired = api.pair("ABCD1234", std::nullopt);
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->token, "t");
}

// Four polls use the four answers in order. A 204 means no job, and its body is never parsed. A
// record with queue_name fills the last member of PrintJob, and the missing device_key leaves the
// third empty. A numeric id is a decode error without a status, and 401 keeps its status.
TEST_F(ApiClientTest, APrintJobPollAnsweredNoContentHasNoJob)
{
    http->answers = {FakeHttpClient::status(204, "not a job, and not read"),
                     FakeHttpClient::json(R"({"id":"j1","payload":"AAEC","queue_name":"Office"})"),
                     FakeHttpClient::json(R"({"id":1,"payload":"AAEC"})"), FakeHttpClient::status(401)};
    auto none = api.next_print_job("tok", 25);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto job = api.next_print_job("tok", 25);
    ASSERT_TRUE(job && *job);
    EXPECT_EQ(**job, (PrintJob{"j1", "AAEC", std::nullopt, "Office"}));
    auto bad = api.next_print_job("tok", 25);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status, std::nullopt);
    auto revoked = api.next_print_job("tok", 25);
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().status, 401);
}

TEST_F(ApiClientTest, APrintErrorIsCutAtThreeHundredCharacters)
{
    std::string error;
    // Alternating "x" (one byte) and "é" (two bytes) gives 350 characters in 525 bytes.
    for (int i = 0; i < 350; ++i)
        error += i % 2 ? "é" : "x";  // two bytes, then one
    (void)api.report_print_result("tok", "j", error);
    auto body = nlohmann::json::parse(*only_request().body);
    auto sent = body["error"].get<std::string>();
    // The cut counts characters: 300 of them are 150 of each, 450 bytes, so no two-byte character
    // is split.
    EXPECT_EQ(sent, error.substr(0, 450));  // 150 of each
    EXPECT_EQ(body["status"], "failed");
}

// Calls that return no record succeed on any 2xx without reading the body, even HTML. Their error
// answers still show a string detail.
TEST_F(ApiClientTest, ResultsWithoutARecordDropTheBody)
{
    http->answers = {FakeHttpClient::status(200, "<html>anything</html>"), FakeHttpClient::status(204)};
    EXPECT_TRUE(api.revoke_workstation("tok"));
    EXPECT_TRUE(api.report_chip_unreadable("tok"));
    http->answers = {FakeHttpClient::json(R"({"detail":"gone"})", 410)};
    auto gone = api.delete_desktop_device("dev");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "HTTP 410 gone");
}

TEST(SendReport, RetriesNoAnswerAndTheServiceSideStatusesByTheSchedule)
{
    struct Case {
        std::string_view name;
        std::vector<FakeHttpClient::Answer> answers;
        std::size_t sends;
        std::vector<std::chrono::seconds> sleeps;
        std::string_view result;
    };
    const std::vector<std::chrono::seconds> all{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s, 30s, 30s, 30s, 30s};
    // Retried: 408, 429, every 5xx up to 599, and no answer. 400, 401 and 404 end after one send,
    // and an answer queued after them is never used. The "never" case sends 14 times, one more
    // than the 13 delays, and returns the last error.
    const Case cases[] = {
        {"503 four times, then 204",
         {FakeHttpClient::status(503), FakeHttpClient::status(503), FakeHttpClient::status(503),
          FakeHttpClient::status(503), FakeHttpClient::status(204)},
         5, {1s, 2s, 4s, 8s}, "ok"},
        {"400 at once",
         {FakeHttpClient::json(R"({"detail":"bad"})", 400), FakeHttpClient::status(204)}, 1, {}, "HTTP 400 bad"},
        {"401 at once", {FakeHttpClient::status(401)}, 1, {}, "HTTP 401"},
        {"404 at once", {FakeHttpClient::status(404)}, 1, {}, "HTTP 404"},
        {"408, 429, no answer, 599",
         {FakeHttpClient::status(408), FakeHttpClient::status(429), FakeHttpClient::no_answer(),
          FakeHttpClient::status(599), FakeHttpClient::status(200)},
         5, {1s, 2s, 4s, 8s}, "ok"},
        {"never", std::vector<FakeHttpClient::Answer>(20, FakeHttpClient::status(500)), 14, all, "HTTP 500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto http = std::make_shared<FakeHttpClient>();
        // Each case gets a fresh fake, so the answers and the send count are its own.
        http->answers.assign(c.answers.begin(), c.answers.end());
        ApiClient api("https://api.zelmar.be", http);
        testing::ManualClock clock(/*auto_advance=*/true);
        // A signed-out report, so the body carries a null access token.
        auto result = send_report(clock, API_RETRY, [&] { return api.set_signed_in("tok", std::nullopt); });
        EXPECT_EQ(result ? std::string("ok") : result.error().text(), c.result);
        EXPECT_EQ(http->count(), c.sends);
        std::vector<std::chrono::seconds> slept;
        for (auto sleep : clock.sleeps())
            slept.push_back(std::chrono::duration_cast<std::chrono::seconds>(sleep));
        EXPECT_EQ(slept, c.sleeps);
    }
}

// This clock does not auto-advance, so the sender stays in its first wait until the stop. That
// stop returns the last error, HTTP 503, with no second send.
TEST(SendReport, AStopEndsTheWaitWithTheLastError)
{
    auto http = std::make_shared<FakeHttpClient>();
    // Every request gets 503, since no answers are queued.
    http->otherwise = FakeHttpClient::status(503);
    ApiClient api("https://api.zelmar.be", http);
    testing::ManualClock clock;
    std::stop_source stop;
    ApiResult<void> result;
    // result is written on the sender thread and read only after the join.
    std::thread sender([&] { result = send_report(clock, API_RETRY, [&] { return api.report_chip_unreadable("t"); },
                                                  stop.get_token()); });
    // Waits until send_report has entered its first sleep, so the stop is requested during the
    // wait and not before the first send.
    ASSERT_TRUE(clock.wait_for_sleeps(1));
    stop.request_stop();
    sender.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "HTTP 503");
    EXPECT_EQ(http->count(), 1u);
}

// computer_name_from trims whitespace from the variable and uses it if anything remains, else the
// trimmed host name. When neither leaves text, the result is nullopt.
TEST(ComputerName, TheVariableTrimmedElseTheHostName)
{
    struct Case { std::optional<std::string_view> variable, host; std::optional<std::string_view> want; };
    const Case cases[] = {
        {"  DESK-01 \t", "host", "DESK-01"},
        {"   ", "host.local", "host.local"},
        {std::nullopt, " host ", "host"},
        {"", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
        {"\xFF", "", std::nullopt},
    };
    for (auto [variable, host, want] : cases) {
        SCOPED_TRACE(variable.value_or("(unset)"));
        auto got = computer_name_from(variable, host);
        EXPECT_EQ(got, want ? std::optional<std::string>(*want) : std::nullopt);
    }
    // ScopedEnv sets COMPUTERNAME for this scope, and read_computer_name trims it the same way.
    testing::ScopedEnv env;
    env.set("COMPUTERNAME", " Reception ");
    EXPECT_EQ(read_computer_name(), "Reception");
}

TEST(ApiUserAgent, NamesTheVersionAndThePlatform)
{
    // This is the same string the loopback test finds in the user-agent header.
    EXPECT_EQ(api_user_agent(), "zelmar-desktop/0.1.0 (linux)");
}

}  // namespace
}  // namespace zelmar::workstation
