// The service client over real loopback HTTP, against the fake service.

#include "workstation/api.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/manual_clock.h"
#include "support/fake_service.h"

namespace zelmar::workstation {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::FakeService;
using testing::HttpResponse;
namespace service = testing::service;

ApiClient program_client(std::string_view base)
{
    auto api = ApiClient::create(base);
    EXPECT_TRUE(api) << api.error().text;
    return std::move(*api);
}

// A client with tighter limits than the program's, so that a stalled or
// oversized answer fails within the test.
ApiClient limited_client(std::string_view base)
{
    platform::HttpClientOptions options;
    options.user_agent = api_user_agent();
    // 500 ms is what ends the held answer in the stalled case of
    // AnswersOfAnyShapeBecomeAnApiError.
    options.timeout = 500ms;
    // The "past the cap" cases go over this with 10000 bytes of leading spaces before an otherwise
    // valid body.
    options.max_body_bytes = 4096;
    auto http = platform::make_http_client(std::move(options));
    EXPECT_TRUE(http) << http.error().text;
    return ApiClient(base, std::shared_ptr<platform::HttpClient>(std::move(*http)));
}

// The pair request carries no token header and the token from its answer is sent unchanged on
// workstation_self. The JSON body has sorted keys and no spaces, and a missing computer name is
// sent as an explicit null.
TEST(ApiClientOverHttp, PairsWithACompactBodyAndUsesTheTokenAsItCame)
{
    FakeService fake;
    auto api = program_client(fake.base() + "/");
    auto paired = api.pair("ABCD1234", std::nullopt);
    ASSERT_TRUE(paired) << paired.error().text();
    EXPECT_EQ(paired->token, service::token);
    EXPECT_EQ(paired->workstation.id, service::workstation_id);
    EXPECT_EQ(paired->workstation.name, std::string(service::workstation_name));

    auto self = api.workstation_self(paired->token);
    ASSERT_TRUE(self) << self.error().text();

    // The fake records requests by route, so each list holds only the calls made to that endpoint.
    auto pairs = fake.requests(service::pair);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].body, R"({"computer_name":null,"pairing_code":"ABCD1234"})");
    EXPECT_EQ(pairs[0].header("content-type"), "application/json");
    EXPECT_EQ(pairs[0].header("user-agent"), "zelmar-desktop/0.1.0 (linux)");
    // No token exists before pairing, so the header must be absent, not empty.
    EXPECT_FALSE(pairs[0].header("x-workstation-token"));
    auto selves = fake.requests(service::workstation_self);
    ASSERT_EQ(selves.size(), 1u);
    EXPECT_EQ(selves[0].header("x-workstation-token"), std::string(service::token));
    // A GET sends no body at all.
    EXPECT_EQ(selves[0].body, "");
}

TEST(ApiClientOverHttp, AnswersOfAnyShapeBecomeAnApiError)
{
    FakeService fake;
    auto api = limited_client(fake.base());
    struct Case { std::string_view name; Answer answer; std::string_view want; };
    // A success whose body is not the workstation record fails with the decoding text and no
    // status, including a duplicate key and a wrong field type. An error status shows its detail
    // only when a string detail can be read; an HTML or unreadable error body leaves just "HTTP
    // n".
    const Case cases[] = {
        {"empty", 200, "no answer: error decoding response body"},
        {"HTML", HttpResponse::html("<h1>It works</h1>"), "no answer: error decoding response body"},
        {"truncated", Answer::json(R"({"id":"ws-1","scopes":[)"), "no answer: error decoding response body"},
        {"duplicate", Answer::json(R"({"id":"a","id":"b","scopes":[]})"), "no answer: error decoding response body"},
        {"wrong type", Answer::json(R"({"id":17,"scopes":[]})"), "no answer: error decoding response body"},
        {"detail", Answer::json(R"({"detail":"workstation_revoked"})", 401), "HTTP 401 workstation_revoked"},
        {"HTML error", HttpResponse::html("<h1>Bad Gateway</h1>", 502), "HTTP 502"},
        {"past the cap", Answer::json(std::string(10000, ' ') + R"({"id":"a","scopes":[]})"),
         "no answer: the answer is larger than 4096 bytes"},
        // An error answer's body only explains it: one that cannot be read
        // is taken as empty, and the status stands.
        {"error past the cap", Answer::json(std::string(10000, ' ') + R"({"detail":"x"})", 400), "HTTP 400"},
        {"error cut short",
         HttpResponse{.raw = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 60\r\n\r\n{\"detail\":\"revo"},
         "HTTP 401"},
    };
    // Each pass scripts one answer for the route, so each call gets exactly the answer of its
    // case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.script(service::workstation_self, {c.answer});
        auto got = api.workstation_self("t");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), c.want);
    }

    // A server that breaks the connection, or never answers.
    fake.script(service::workstation_self, {HttpResponse{.raw = "HTTP/1.1 200 OK\r\nContent-Le"}});
    // The raw reply breaks off inside the headers, so no status line was ever complete and the
    // error carries no status.
    auto broken = api.workstation_self("t");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().status, std::nullopt);
    EXPECT_TRUE(broken.error().text().starts_with("no answer: ")) << broken.error().text();

    // Answer::hold keeps the request open. limited_client's 500 ms timeout turns it into a
    // no-answer error rather than a hang.
    fake.script(service::workstation_self, {Answer::hold()});
    auto stalled = api.workstation_self("t");
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().status, std::nullopt);
    EXPECT_TRUE(stalled.error().text().starts_with("no answer: ")) << stalled.error().text();
}

// A 307 is returned as an error and not followed, so the token is never sent to the other server.
TEST(ApiClientOverHttp, ARedirectIsAnAnswerAndTheTokenStaysHome)
{
    FakeService fake;
    testing::HttpServer elsewhere;
    // The other server serves the same path, so a followed redirect would appear in its request
    // log.
    elsewhere.route("*", "/api/v1/workstations/me", HttpResponse::json("{}"));
    fake.script(service::workstation_self,
                {HttpResponse::text("", 307).with_header("Location", elsewhere.url("/api/v1/workstations/me"))});
    auto got = program_client(fake.base()).workstation_self("secret-token");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "HTTP 307");
    // An empty log on the other server shows the redirect target was never contacted.
    EXPECT_TRUE(elsewhere.requests().empty());
}

// 503, 503 and 429 are each retried and the fourth answer, 204, ends the report. The waits between
// them are the first three of API_RETRY's delays: 1, 2 and 4 s.
TEST(ApiClientOverHttp, AReportRetriesTheServiceDownByTheSchedule)
{
    FakeService fake;
    auto api = program_client(fake.base());
    fake.script(service::signed_in, {503, 503, HttpResponse::text("", 429), 204});
    // The auto-advancing manual clock lets send_report run its whole schedule with no real
    // waiting, while sleeps() still lists every wait.
    testing::ManualClock clock(/*auto_advance=*/true);
    auto sent = send_report(clock, API_RETRY, [&] { return api.set_signed_in("t", std::string("jwt")); });
    EXPECT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(fake.requests(service::signed_in).size(), 4u);
    EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{1s, 2s, 4s}));
    // Every retry sends the same body.
    for (const auto& request : fake.requests(service::signed_in))
        EXPECT_EQ(request.body, R"({"access_token":"jwt"})");

    // A service that is not there at all: no answer every time.
    std::string down;
    {
        // The server exists only to produce an origin and is destroyed at the end of the block, so
        // nothing answers at down.
        testing::HttpServer gone;
        down = gone.origin();
    }
    testing::ManualClock another(/*auto_advance=*/true);
    auto unreachable = send_report(another, API_RETRY, [&] { return program_client(down).report_chip_unreadable("t"); });
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().text().starts_with("no answer: ")) << unreachable.error().text();
    // 13 waits is the whole API_RETRY schedule, so all 14 attempts ended without an answer.
    EXPECT_EQ(another.sleeps().size(), 13u);
}

TEST(ApiClientOverHttp, ALongPollIsHeldUntilTheServiceHasNewsAndAStopEndsIt)
{
    // The "/zelmar" prefix checks that the long-poll target keeps the base's path before the API
    // path.
    FakeService fake({.prefix = "/zelmar"});
    auto api = program_client(fake.base());
    // The poll blocks until the fake answers, so it runs on its own thread.
    auto poll = std::async(std::launch::async, [&] { return api.next_print_job("t", 25); });
    // Waiting until the request has arrived and is held makes sure the answer scripted next goes
    // to this request.
    ASSERT_TRUE(fake.wait_for(service::next_print_job));
    fake.script(service::next_print_job, {Answer::json(R"({"id":"j1","payload":"AAEC","device_key":null})")});
    auto job = poll.get();
    ASSERT_TRUE(job) << job.error().text();
    ASSERT_TRUE(*job);
    EXPECT_EQ((*job)->id, "j1");
    // wait=25 is the seconds given to next_print_job, sent as a query parameter.
    EXPECT_EQ(fake.requests(service::next_print_job)[0].target, "/zelmar/api/v1/workstations/me/print-jobs/next?wait=25");

    std::stop_source stop;
    // A stop token is passed, so the held request can be cut off from this thread.
    auto pushes = std::async(std::launch::async, [&] { return api.next_desktop_pushes("d", 25, stop.get_token()); });
    ASSERT_TRUE(fake.wait_for(service::next_desktop_pushes));
    // The stop is requested while the request is still held. The call then returns with the
    // "cancelled" text and does not wait out the poll.
    stop.request_stop();
    auto cancelled = pushes.get();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().text(), "no answer: cancelled");
}

// The job id is one segment of the result path. A failure sends its error text with status
// "failed", and a success sends only status "printed".
TEST(ApiClientOverHttp, ThePrintResultPathCarriesTheJobId)
{
    FakeService fake;
    auto api = program_client(fake.base());
    // Only the first result is scripted to 404. The second relies on the fake's unscripted answer
    // being a success.
    fake.script(service::print_result, {Answer::json(R"({"detail":"unknown_job"})", 404)});
    auto refused = api.report_print_result("t", "job-9", std::string("paper jam"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "HTTP 404 unknown_job");
    EXPECT_TRUE(api.report_print_result("t", "job-10", std::nullopt));
    auto results = fake.requests(service::print_result);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].path, "/api/v1/workstations/me/print-jobs/job-9/result");
    EXPECT_EQ(results[0].body, R"({"error":"paper jam","status":"failed"})");
    EXPECT_EQ(results[1].body, R"({"status":"printed"})");
}

}  // namespace
}  // namespace zelmar::workstation
