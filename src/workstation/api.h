#pragma once

// The client of the service API: the one way the program talks to the
// service. It fixes the user agent and the time-outs, forms every request the
// same way, judges every answer by one rule (check_response) and turns every
// failure into one error value, ApiError, whose display text is what the log,
// the tray and the pages show. Beside it: the retry schedule of the reports
// to the service, and the computer's name sent with a pairing.
//
// Every request blocks the calling thread; one client may carry requests from
// several threads at once and holds no lock while they run. No request
// retries by itself: each caller decides (the reports follow API_RETRY
// through send_report). Service requests never follow redirects, so a token
// header cannot reach another host.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "platform/http_client.h"
#include "workstation/api_records.h"

namespace zelmar::workstation {

// The error of every service call.
struct ApiError {
    // Without an answer: the HTTP client's one-line text. For an answer
    // outside 200–299: "HTTP {code} {reason}" (never shown).
    std::string message;
    // The string member "detail" of an error answer's JSON body.
    std::optional<std::string> detail;
    // The answer's status; none without an answer, and none for a 2xx answer
    // whose body does not read as its record.
    std::optional<std::uint16_t> status;

    // No answer: the client's text, no detail, no status.
    static ApiError from_transport(std::string text);

    // "no answer: {message}", "HTTP {status}" or "HTTP {status} {detail}".
    std::string text() const;

    // Whether a report may be sent again after this error: no answer, or the
    // status 408, 429 or 500 to 599.
    bool retryable() const;

    bool operator==(const ApiError&) const = default;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

// A retry schedule: the first wait, the longest single wait, and the budget
// that the waits together may not pass.
struct RetryPolicy {
    std::chrono::milliseconds initial;
    std::chrono::milliseconds maximum;
    std::chrono::milliseconds total;
};

// The schedule of the reports to the service (card reads, chip-unreadable
// reports, the signed-in member): 1, 2, 4, 8, 16 s and then 30 s eight times,
// at most 14 sends.
inline constexpr RetryPolicy API_RETRY{std::chrono::seconds(1), std::chrono::seconds(30),
                                       std::chrono::seconds(300)};

// The waits of a schedule in order: starting at `initial`, doubling up to
// `maximum`, while their sum stays within `total` (a wait that brings it
// exactly to `total` is kept).
std::vector<std::chrono::milliseconds> retry_delays(const RetryPolicy& policy);

// Runs one report by a schedule: sends; on success or on an error that is not
// retryable (ApiError::retryable), that is the result; otherwise sleeps the
// next wait on `clock` on the calling thread and sends again. When the waits
// are used up, or `stop` cuts a wait short, the last error is the result.
// `send` is invoked with no arguments and gives an ApiResult.
template <class Send>
auto send_report(Clock& clock, const RetryPolicy& policy, Send&& send, std::stop_token stop = {})
    -> std::invoke_result_t<Send&>
{
    auto result = send();
    for (auto wait : retry_delays(policy)) {
        if (result || !result.error().retryable())
            break;
        if (!clock.sleep_for(wait, stop))
            break;
        result = send();
    }
    return result;
}

// The user agent of every request: "zelmar-desktop/0.1.0 (linux)".
std::string api_user_agent();

// The outcome of sending a request, judged: a failure of the client is an
// error without status; a 2xx answer passes unchanged; any other status is an
// error with the status and the string "detail" of a JSON object body.
ApiResult<platform::HttpResponse> check_response(Result<platform::HttpResponse> sent);

// The computer's name sent with a pairing request: COMPUTERNAME when it is
// set and not blank, else the host name; trimmed; none when neither gives a
// name.
std::optional<std::string> read_computer_name();
// The rule itself, with the variable's value and the host name given (none:
// not set or not known).
std::optional<std::string> computer_name_from(std::optional<std::string_view> variable,
                                              std::optional<std::string_view> host_name);

class ApiClient {
public:
    // The client of the program: the HTTP client with the user agent, a
    // connect time-out of 10 s and a request time-out of 30 s; `proxy`, when
    // it is not blank, in place of the environment's proxy settings (exactly
    // as passed). Fails with the HTTP client's text.
    static Result<ApiClient> create(std::string_view base, std::optional<std::string> proxy = std::nullopt);

    // A client over a given HTTP client (tests hand in a fake). Trailing "/"
    // of `base` are removed; a path prefix of its own stays.
    ApiClient(std::string_view base, std::shared_ptr<platform::HttpClient> http);

    // The base address without trailing "/"; every path hangs under it
    // followed by "/api/v1".
    const std::string& base() const { return m_base; }

    // --- the workstation, with its token in "X-Workstation-Token"

    // POST /workstations/pair {"computer_name", "pairing_code"}; no token.
    ApiResult<Paired> pair(std::string_view pairing_code, const std::optional<std::string>& computer_name) const;
    // GET /workstations/me.
    ApiResult<WorkstationSelf> workstation_self(std::string_view token) const;
    // DELETE /workstations/me.
    ApiResult<void> revoke_workstation(std::string_view token) const;
    // PUT /workstations/me/signed-in {"access_token"}: the member signed in on
    // this computer, or null. One send; the caller retries.
    ApiResult<void> set_signed_in(std::string_view token, const std::optional<std::string>& access_token) const;

    // --- card reads (one send each; the caller retries by API_RETRY)

    // POST /card-reads/chip with the read's files: `files` is the JSON object
    // of the read (each file in base64, the absent ones null); it is written
    // with its members in name order.
    ApiResult<ChipReadOut> post_chip_read(std::string_view token, const nlohmann::json& files) const;
    // POST /workstations/me/chip-unreadable, no body.
    ApiResult<void> report_chip_unreadable(std::string_view token) const;

    // --- printers and print jobs

    // PUT /workstations/me/printers {"devices": devices}: `devices` is the JSON
    // array of the printers' report objects, in order.
    ApiResult<void> report_printers(std::string_view token, const nlohmann::json& devices) const;
    // GET /workstations/me/print-jobs/next?wait={wait}: a long poll, with a
    // time-out of the wait plus 15 s; none on 204. `stop` ends it at once.
    ApiResult<std::optional<PrintJob>> next_print_job(std::string_view token, std::uint64_t wait_seconds,
                                                      std::stop_token stop = {}) const;
    // POST /workstations/me/print-jobs/{job_id}/result: {"status": "printed"},
    // or {"error": the first 300 characters of the error, "status": "failed"}.
    ApiResult<void> report_print_result(std::string_view token, std::string_view job_id,
                                        const std::optional<std::string>& error) const;

    // --- the desktop device of the notifications, its token in
    // "X-Desktop-Device-Token"

    // GET /comms/desktop-devices/me/next?wait={wait}: a long poll, with a
    // time-out of the wait plus 15 s. `stop` ends it at once.
    ApiResult<DesktopPushBatch> next_desktop_pushes(std::string_view device_token, std::uint64_t wait_seconds,
                                                    std::stop_token stop = {}) const;
    // DELETE /comms/desktop-devices/me.
    ApiResult<void> delete_desktop_device(std::string_view device_token) const;

private:
    struct Call;

    static Call long_poll(std::string_view path, std::string_view token_header, std::string_view token,
                          std::uint64_t wait_seconds, std::stop_token stop);
    // Forms the request of `call` and sends it, judged by check_response.
    ApiResult<platform::HttpResponse> send(const Call& call) const;

    std::string m_base;
    std::shared_ptr<platform::HttpClient> m_http;
};

// The longest time a long poll waits beyond the wait it gave the service.
inline constexpr std::chrono::seconds long_poll_margin{15};

}  // namespace zelmar::workstation
