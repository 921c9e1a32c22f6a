#pragma once

// The Zelmar service for the tests: the service API on a loopback HTTP server
// (support/http_server.h). Each endpoint answers from a script of its own
// ("503, 503, 204"), then by its default; a long poll's default holds the
// request open until the test scripts its answer; every request is recorded
// with its headers and body.
//
//   FakeService service;
//   service.script(service::signed_in, {503, 503, 204});
//   ... the code under test uses service.base() as its API base address ...
//   ASSERT_TRUE(service.wait_for(service::signed_in, 3));
//   auto sent = service.requests(service::signed_in);
//
// A new endpoint is one line in the list below (and, when it needs a default
// other than 204, one line in the constructor's table).

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_server.h"

namespace zelmar::testing {

// One endpoint of the service: a method and a path under "/api/v1", where
// "{}" stands for one path segment (an id). The query is not part of it.
struct Endpoint {
    std::string_view method;
    std::string_view path;

    auto operator<=>(const Endpoint&) const = default;
};

namespace service {
inline constexpr Endpoint pair{"POST", "/workstations/pair"};
inline constexpr Endpoint workstation_self{"GET", "/workstations/me"};
inline constexpr Endpoint revoke_workstation{"DELETE", "/workstations/me"};
inline constexpr Endpoint signed_in{"PUT", "/workstations/me/signed-in"};
inline constexpr Endpoint chip_read{"POST", "/card-reads/chip"};
inline constexpr Endpoint chip_unreadable{"POST", "/workstations/me/chip-unreadable"};
inline constexpr Endpoint printers{"PUT", "/workstations/me/printers"};
inline constexpr Endpoint next_print_job{"GET", "/workstations/me/print-jobs/next"};
inline constexpr Endpoint print_result{"POST", "/workstations/me/print-jobs/{}/result"};
inline constexpr Endpoint next_desktop_pushes{"GET", "/comms/desktop-devices/me/next"};
inline constexpr Endpoint delete_desktop_device{"DELETE", "/comms/desktop-devices/me"};

// What a pairing hands out by default, and the workstation it names.
inline constexpr std::string_view token = "wst-6f1c2a9e";
inline constexpr std::string_view workstation_id = "ws-17";
inline constexpr std::string_view workstation_name = "Reception";
}  // namespace service

// One answer of an endpoint: a status with an empty body ("503"), a response
// of any shape, or a hold.
class Answer {
public:
    Answer(int status) : m_response(HttpResponse::text("", status)) { m_response->headers.clear(); }
    Answer(HttpResponse response) : m_response(std::move(response)) {}

    static Answer json(std::string body, int status = 200) { return HttpResponse::json(std::move(body), status); }
    // As the default: holds a request open until an answer is scripted for
    // the endpoint, which it then takes (a long poll). In a script: that
    // request stalls until the service ends (a server that never answers).
    static Answer hold() { return Answer(); }

    const std::optional<HttpResponse>& response() const { return m_response; }

private:
    Answer() = default;
    std::optional<HttpResponse> m_response;
};

// A print job as the long poll hands it out: the document in base64, the
// printer's key and the queue when given.
Answer print_job_answer(std::string_view id, std::string_view document, std::optional<std::string_view> device_key,
                        std::optional<std::string_view> queue_name);

class FakeService {
public:
    struct Options {
        // A path prefix of the API base address ("/zelmar"): the endpoints
        // hang under it followed by "/api/v1".
        std::string prefix;
    };

    FakeService() : FakeService(Options{}) {}
    explicit FakeService(Options options);
    // Answers the held requests with 503 and stops the server.
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // The API base address: "http://127.0.0.1:PORT" and the prefix.
    std::string base() const;
    // The server itself, to serve a site's pages beside the service.
    HttpServer& server() { return *m_server; }

    // Appends answers to the endpoint's script; held requests take them first.
    void script(Endpoint endpoint, std::vector<Answer> answers);
    // The answer once the script is used up (a hold for a long poll).
    void answer_by_default(Endpoint endpoint, Answer answer);

    // The requests to the endpoint so far, in order.
    std::vector<HttpRequest> requests(Endpoint endpoint) const;
    // Every request to the server, in order.
    std::vector<HttpRequest> requests() const { return m_server->requests(); }
    // Waits until the endpoint has had count requests; false on time-out.
    bool wait_for(Endpoint endpoint, std::size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The requests held open right now at the endpoint.
    std::size_t held(Endpoint endpoint) const;

private:
    struct Script {
        std::deque<Answer> answers;
        Answer otherwise = 204;
        std::size_t held = 0;
    };

    HttpResponse answer(const HttpRequest& request);
    bool matches(Endpoint endpoint, const HttpRequest& request) const;
    std::optional<Endpoint> endpoint_of(const HttpRequest& request) const;

    const std::string m_prefix;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<Endpoint, Script> m_scripts;
    bool m_ending = false;
    // Last, and ended first: its handlers use the members above.
    std::unique_ptr<HttpServer> m_server;
};

}  // namespace zelmar::testing
