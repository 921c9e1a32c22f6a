/*
 * Implements the service client and its helpers. Each ApiClient operation describes its request as
 * a Call. send forms the HttpRequest under the base plus "/api/v1", passes it to the shared HTTP
 * client, and check_response turns the outcome into an answer or an ApiError. read_record decodes
 * a 2xx body into its record, and drop_body keeps only success or error. Beside the client,
 * ApiError's text and retry rule, the retry schedule, and the computer name rule live here.
 */
#include "workstation/api.h"

#include <unistd.h>

#include <climits>

#include <fmt/format.h>

#include "base/environment.h"
#include "base/json_record.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "base/url_encoding.h"
#include "core/config.h"
#include "workstation/api_base.h"

namespace zelmar::workstation {

namespace {

using platform::HttpRequest;
using platform::HttpResponse;

constexpr std::string_view workstation_header = "X-Workstation-Token";
constexpr std::string_view device_header = "X-Desktop-Device-Token";
constexpr std::string_view computer_name_variable = "COMPUTERNAME";
// The service keeps the first 300 characters of a print error.
constexpr std::size_t print_error_characters = 300;
// What a 2xx answer whose body is not the expected record shows after "no
// answer: ". The reader's own message names fields and values of the answer,
// which have no place in the log or the tray.
constexpr std::string_view undecodable_body = "error decoding response body";

// The first `count` characters of text (an ill-formed byte counts as one).
std::string_view first_characters(std::string_view text, std::size_t count)
{
    // `at` is a byte offset; each step moves it by one whole code point, so the cut never falls
    // inside a multi-byte character.
    std::size_t at = 0;
    for (std::size_t taken = 0; taken < count && at < text.size(); ++taken)
        at += text::next_code_point(text, at).length;
    return text.substr(0, at);
}

// A text from the service as one segment of a request path: a job id that
// holds "/", "?" or "#", or is a dot segment, must not move the request to
// another endpoint. The ids the service hands out pass unchanged.
std::string path_segment(std::string_view text)
{
    std::string out;
    // Each dot is spelled "%2E", giving "%2E" and "%2E%2E", so the segment cannot act as "stay" or
    // "go up one" in the request path.
    if (text == "." || text == "..") {
        for (std::size_t i = 0; i < text.size(); ++i)
            out += "%2E";
        return out;
    }
    // Every other id goes through the component encoding, which encodes "/", "?" and "#" so they
    // stay inside the one segment.
    url_encoding::append_encoded(out, text, url_encoding::component_set);
    return out;
}

// The record in a 2xx answer's body.
template <class Record>
ApiResult<Record> read_record(const HttpResponse& answer)
{
    auto record = json::parse<Record>(answer.body);
    // The parser's own error is dropped for the fixed text, and the error has no status, so
    // retryable() treats it like a missing answer.
    if (!record)
        return std::unexpected(ApiError::from_transport(std::string(undecodable_body)));
    return std::move(*record);
}

// Used by the operations whose answer body carries nothing the caller needs.
ApiResult<void> drop_body(ApiResult<HttpResponse> answer)
{
    if (!answer)
        return std::unexpected(std::move(answer).error());
    return {};
}

std::optional<std::string> host_name()
{
    // The buffer is zero-filled and gethostname gets one byte less than its size, so a terminating
    // zero remains even when a long name is cut.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return std::nullopt;
    return std::string(name);
}

std::optional<std::string> usable_name(std::optional<std::string_view> value)
{
    // An unset, non-UTF-8 or blank value gives none; otherwise the value is trimmed, so "  DESK-7
    // " becomes "DESK-7".
    if (!value || !text::is_valid_utf8(*value) || text::is_blank(*value))
        return std::nullopt;
    return std::string(text::trim(*value));
}

}  // namespace

ApiError ApiError::from_transport(std::string text)
{
    return ApiError{.message = std::move(text), .detail = std::nullopt, .status = std::nullopt};
}

std::string ApiError::text() const
{
    // Without a status the message is the only information; with one, the message is not shown.
    // For example status 503 with detail "maintenance" gives "HTTP 503 maintenance".
    if (!status)
        return fmt::format("no answer: {}", message);
    if (!detail)
        return fmt::format("HTTP {}", *status);
    return fmt::format("HTTP {} {}", *status, *detail);
}

bool ApiError::retryable() const
{
    // Any other 4xx means the request itself was refused, so sending it again would give the same
    // answer.
    return !status || *status == 408 || *status == 429 || (*status >= 500 && *status <= 599);
}

std::vector<std::chrono::milliseconds> retry_delays(const RetryPolicy& policy)
{
    std::vector<std::chrono::milliseconds> delays;
    std::chrono::milliseconds sum{0};
    auto wait = policy.initial;
    // For API_RETRY the waits are 1, 2, 4, 8 and 16 s (sum 31), then 30 s eight times (sum 271).
    // One more 30 s would reach 301, past 300, so the list ends with 13 waits, which allow 14
    // sends.
    while (sum + wait <= policy.total) {
        delays.push_back(wait);
        sum += wait;
        wait = std::min(wait * 2, policy.maximum);
    }
    return delays;
}

std::string api_user_agent()
{
    return config::user_agent();
}

ApiResult<HttpResponse> check_response(Result<HttpResponse> sent)
{
    if (!sent)
        return std::unexpected(ApiError::from_transport(std::move(sent).error().text));
    // Any 2xx status, including 204, passes with its body untouched for the caller to read.
    if (sent->status >= 200 && sent->status <= 299)
        return std::move(*sent);
    ApiError error;
    error.status = static_cast<std::uint16_t>(sent->status);
    const auto reason = platform::http_reason_phrase(sent->status);
    // A status with no known reason phrase, such as 499, gives just "HTTP 499".
    error.message = reason.empty() ? fmt::format("HTTP {}", sent->status) : fmt::format("HTTP {} {}", sent->status, reason);
    // A body that is not JSON, or JSON that is not an object, or a "detail" that is not a string,
    // leaves detail empty.
    if (auto body = json::parse_value(sent->body); body && body->is_object()) {
        if (auto detail = body->find("detail"); detail != body->end() && detail->is_string())
            error.detail = detail->get<std::string>();
    }
    return std::unexpected(std::move(error));
}

std::optional<std::string> computer_name_from(std::optional<std::string_view> variable,
                                              std::optional<std::string_view> host)
{
    // A set but blank COMPUTERNAME falls through to the host name instead of sending an empty
    // name.
    if (auto name = usable_name(variable))
        return name;
    return usable_name(host);
}

std::optional<std::string> read_computer_name()
{
    // When gethostname fails, the host is none and only the variable can give a name.
    auto host = host_name();
    return computer_name_from(environment_value(computer_name_variable),
                              host ? std::optional<std::string_view>(*host) : std::nullopt);
}

// One request as the operations describe it.
struct ApiClient::Call {
    std::string_view method;
    std::string path;  // under "/api/v1", with its query
    // An empty token header sends no token header at all; pair relies on this.
    std::string_view token_header = {};
    std::string_view token = {};
    std::optional<nlohmann::json> body = std::nullopt;
    // Without a time-out of its own, the request carries none and the HTTP client's setting
    // governs.
    std::optional<std::chrono::milliseconds> timeout = std::nullopt;
    std::stop_token stop = {};
};

// A long poll: the service holds the request up to the wait, so the
// request's time-out is the wait plus a margin instead of the client's.
ApiClient::Call ApiClient::long_poll(std::string_view path, std::string_view token_header, std::string_view token,
                                     std::uint64_t wait_seconds, std::stop_token stop)
{
    // With a wait of 25 the path gets "?wait=25" and the time-out becomes 40 s, so the client
    // never cuts off a poll the service is still holding.
    return {.method = "GET",
            .path = fmt::format("{}?wait={}", path, wait_seconds),
            .token_header = token_header,
            .token = token,
            .timeout = std::chrono::seconds(wait_seconds) + long_poll_margin,
            .stop = std::move(stop)};
}

Result<ApiClient> ApiClient::create(std::string_view base, std::optional<std::string> proxy)
{
    platform::HttpClientOptions options;
    options.user_agent = api_user_agent();
    options.connect_timeout = std::chrono::seconds(10);
    options.timeout = std::chrono::seconds(30);
    // A blank proxy is ignored, so the environment's proxy settings stay in force.
    if (proxy && !text::is_blank(*proxy))
        options.proxy = std::move(*proxy);
    auto http = TRY(platform::make_http_client(std::move(options)));
    // The shared pointer lets copies of the client share one HTTP client.
    return ApiClient(base, std::shared_ptr<platform::HttpClient>(std::move(http)));
}

ApiClient::ApiClient(std::string_view base, std::shared_ptr<platform::HttpClient> http)
    : m_base(without_trailing_slashes(base)), m_http(std::move(http))
{
}

ApiResult<HttpResponse> ApiClient::send(const Call& call) const
{
    HttpRequest request;
    request.method = std::string(call.method);
    // call.path already starts with "/", and m_base has no trailing "/", so the parts join with
    // exactly one slash each.
    request.url = fmt::format("{}/api/v1{}", m_base, call.path);
    if (!call.token_header.empty())
        request.headers.push_back({std::string(call.token_header), std::string(call.token)});
    if (call.body) {
        // nlohmann::json keeps object members in ascending byte order of
        // their names, the order the service expects.
        request.headers.push_back({"Content-Type", "application/json"});
        // Written through the program's JSON writer; the Content-Type header is added only when
        // there is a body.
        request.body = json::write(*call.body);
    }
    request.timeout = call.timeout;
    request.stop = call.stop;
    return check_response(m_http->send(request));
}

ApiResult<Paired> ApiClient::pair(std::string_view pairing_code, const std::optional<std::string>& computer_name) const
{
    // A missing name is sent as JSON null rather than left out.
    nlohmann::json body = {
        {"computer_name", computer_name ? nlohmann::json(*computer_name) : nlohmann::json(nullptr)},
        {"pairing_code", pairing_code},
    };
    auto answer = send({.method = "POST", .path = "/workstations/pair", .body = std::move(body)});
    if (!answer)
        return std::unexpected(std::move(answer).error());
    return read_record<Paired>(*answer);
}

ApiResult<WorkstationSelf> ApiClient::workstation_self(std::string_view token) const
{
    auto answer = send({.method = "GET", .path = "/workstations/me", .token_header = workstation_header, .token = token});
    if (!answer)
        return std::unexpected(std::move(answer).error());
    return read_record<WorkstationSelf>(*answer);
}

ApiResult<void> ApiClient::revoke_workstation(std::string_view token) const
{
    return drop_body(
        send({.method = "DELETE", .path = "/workstations/me", .token_header = workstation_header, .token = token}));
}

ApiResult<void> ApiClient::set_signed_in(std::string_view token, const std::optional<std::string>& access_token) const
{
    // Null tells the service that no member is signed in on this computer.
    nlohmann::json body = {{"access_token", access_token ? nlohmann::json(*access_token) : nlohmann::json(nullptr)}};
    return drop_body(send({.method = "PUT",
                           .path = "/workstations/me/signed-in",
                           .token_header = workstation_header,
                           .token = token,
                           .body = std::move(body)}));
}

ApiResult<ChipReadOut> ApiClient::post_chip_read(std::string_view token, const nlohmann::json& files) const
{
    // The read's object is sent as the body exactly as the caller built it.
    auto answer = send(
        {.method = "POST", .path = "/card-reads/chip", .token_header = workstation_header, .token = token, .body = files});
    if (!answer)
        return std::unexpected(std::move(answer).error());
    return read_record<ChipReadOut>(*answer);
}

ApiResult<void> ApiClient::report_chip_unreadable(std::string_view token) const
{
    return drop_body(send({.method = "POST",
                           .path = "/workstations/me/chip-unreadable",
                           .token_header = workstation_header,
                           .token = token}));
}

ApiResult<void> ApiClient::report_printers(std::string_view token, const nlohmann::json& devices) const
{
    return drop_body(send({.method = "PUT",
                           .path = "/workstations/me/printers",
                           .token_header = workstation_header,
                           .token = token,
                           .body = nlohmann::json{{"devices", devices}}}));
}

ApiResult<std::optional<PrintJob>> ApiClient::next_print_job(std::string_view token, std::uint64_t wait_seconds,
                                                             std::stop_token stop) const
{
    auto answer = send(long_poll("/workstations/me/print-jobs/next", workstation_header, token, wait_seconds,
                                 std::move(stop)));
    if (!answer)
        return std::unexpected(std::move(answer).error());
    // No job came within the wait; the answer has no body to read.
    if (answer->status == 204)
        return std::optional<PrintJob>();
    // A 200 answer whose body is not a PrintJob gives the decoding error, not an empty result.
    auto job = TRY(read_record<PrintJob>(*answer));
    return std::optional<PrintJob>(std::move(job));
}

ApiResult<void> ApiClient::report_print_result(std::string_view token, std::string_view job_id,
                                               const std::optional<std::string>& error) const
{
    nlohmann::json body = {{"status", "printed"}};
    // The whole body is replaced, so a failed result carries "error" and "failed" and no
    // "printed".
    if (error)
        body = {{"error", first_characters(*error, print_error_characters)}, {"status", "failed"}};
    return drop_body(send({.method = "POST",
                           .path = fmt::format("/workstations/me/print-jobs/{}/result", path_segment(job_id)),
                           .token_header = workstation_header,
                           .token = token,
                           .body = std::move(body)}));
}

ApiResult<DesktopPushBatch> ApiClient::next_desktop_pushes(std::string_view device_token, std::uint64_t wait_seconds,
                                                           std::stop_token stop) const
{
    auto answer =
        send(long_poll("/comms/desktop-devices/me/next", device_header, device_token, wait_seconds, std::move(stop)));
    if (!answer)
        return std::unexpected(std::move(answer).error());
    return read_record<DesktopPushBatch>(*answer);
}

ApiResult<void> ApiClient::delete_desktop_device(std::string_view device_token) const
{
    // Uses the device token header, not the workstation one, so it removes only the notification
    // device.
    return drop_body(send(
        {.method = "DELETE", .path = "/comms/desktop-devices/me", .token_header = device_header, .token = device_token}));
}

}  // namespace zelmar::workstation
