/*
 * Serves the service's API from a loopback HttpServer by installing one fallback handler that maps
 * each request to an Endpoint and answers from that endpoint's Script, all under one mutex. A
 * Script holds a queue of scripted answers, a default (otherwise) and a count of requests now
 * waiting. script and answer_by_default change a Script and wake waiting requests through one
 * condition variable. A request whose endpoint has no ready answer waits on that variable, so a
 * long poll stays open until the test scripts an answer or the service is destroyed. The request
 * log lives in the server, and requests and wait_for filter it by endpoint.
 */
#include "support/fake_service.h"

#include <algorithm>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"

namespace zelmar::testing {

namespace {

// Every endpoint of the service, with its answer when no script says
// otherwise: the records a working service sends, 204 for the reports, and a
// hold for the long polls, which a service without news keeps open.
struct Default {
    Endpoint endpoint;
    Answer answer;
};

// Built anew on each call so the constructor can move the answers out. The workstation JSON is
// shared by the pairing reply and the self reply, so both name the same workstation.
std::vector<Default> defaults()
{
    const std::string workstation = fmt::format(R"({{"id":"{}","name":"{}","scopes":["card-reads","printing"]}})",
                                                service::workstation_id, service::workstation_name);
    return {
        {service::pair, Answer::json(fmt::format(R"({{"token":"{}","workstation":{}}})", service::token, workstation))},
        {service::workstation_self, Answer::json(workstation)},
        {service::revoke_workstation, 204},
        {service::signed_in, 204},
        {service::chip_read,
         Answer::json(R"({"status":"recorded","read_at":"2024-05-06T09:00:00+02:00","card_expired":false})")},
        {service::chip_unreadable, 204},
        {service::printers, 204},
        {service::next_print_job, Answer::hold()},
        {service::print_result, 204},
        {service::next_desktop_pushes, Answer::hold()},
        {service::delete_desktop_device, 204},
    };
}

// Whether a path matches a pattern whose "{}" stand for one non-empty segment.
bool path_matches(std::string_view pattern, std::string_view path)
{
    // Each pass checks the literal text up to the next "{}", then consumes one path segment up to
    // its next '/' or its end. For example, the pattern "/workstations/me/print-jobs/{}/result"
    // against "/workstations/me/print-jobs/42/result": the prefixes match, the pattern becomes
    // "/result", the path skips "42" to "/result", and the next pass finds no hole and compares
    // the rest exactly.
    while (!pattern.empty()) {
        auto hole = pattern.find("{}");
        if (hole == std::string_view::npos)
            return pattern == path;
        if (path.substr(0, hole) != pattern.substr(0, hole))
            return false;
        pattern.remove_prefix(hole + 2);
        path.remove_prefix(hole);
        auto end = std::min(path.find('/'), path.size());
        // An empty segment, as in ".../print-jobs//result", does not fill a hole.
        if (end == 0)
            return false;
        path.remove_prefix(end);
    }
    // Reached when the pattern ends in a hole, so the path must end with that segment:
    // ".../print-jobs/42/x" against ".../print-jobs/{}" fails here.
    return path.empty();
}

}  // namespace

// Every default endpoint gets its Script before the server exists. The fallback captures this, so
// each request the server does not route itself goes through answer.
FakeService::FakeService(Options options) : m_prefix(std::move(options.prefix))
{
    for (auto& [endpoint, answer] : defaults())
        m_scripts[endpoint].otherwise = std::move(answer);
    m_server = std::make_unique<HttpServer>();
    m_server->fallback([this](const HttpRequest& request) { return answer(request); });
}

// m_ending is set and every waiter is woken before the server is reset. The server's destructor
// joins its worker threads, and a worker still waiting in answer would never return.
FakeService::~FakeService()
{
    {
        std::lock_guard lock(m_mutex);
        m_ending = true;
    }
    m_changed.notify_all();
    m_server.reset();
}

std::string FakeService::base() const
{
    return m_server->origin() + m_prefix;
}

// Appends rather than replaces, so answers queue up across calls. The notify lets a request held
// by a hold default take the new answer.
void FakeService::script(Endpoint endpoint, std::vector<Answer> answers)
{
    {
        std::lock_guard lock(m_mutex);
        auto& script = m_scripts[endpoint];
        for (auto& answer : answers)
            script.answers.push_back(std::move(answer));
    }
    m_changed.notify_all();
}

// Replacing a hold with a response also frees requests already waiting, since ready rereads
// otherwise on each wake.
void FakeService::answer_by_default(Endpoint endpoint, Answer answer)
{
    {
        std::lock_guard lock(m_mutex);
        m_scripts[endpoint].otherwise = std::move(answer);
    }
    m_changed.notify_all();
}

// The path must start with the prefix and "/api/v1", and the rest is compared with the pattern.
// With prefix "/zelmar", "/zelmar/api/v1/workstations/me" leaves "/workstations/me". The server
// has already split the query off into request.query.
bool FakeService::matches(Endpoint endpoint, const HttpRequest& request) const
{
    if (request.method != endpoint.method)
        return false;
    std::string_view path = request.path;
    const std::string under = m_prefix + "/api/v1";
    if (!path.starts_with(under))
        return false;
    return path_matches(endpoint.path, path.substr(under.size()));
}

// Linear search in map order, and the first match wins. Only endpoints with a Script entry are
// found. Callers hold m_mutex.
std::optional<Endpoint> FakeService::endpoint_of(const HttpRequest& request) const
{
    for (const auto& [endpoint, script] : m_scripts)
        if (matches(endpoint, request))
            return endpoint;
    return std::nullopt;
}

HttpResponse FakeService::answer(const HttpRequest& request)
{
    // The mutex is held through the lookup and the decision. wait releases it, so script,
    // answer_by_default and the destructor can get in.
    std::unique_lock lock(m_mutex);
    auto endpoint = endpoint_of(request);
    if (!endpoint)
        return HttpResponse::json(R"({"detail":"Not Found"})", 404);
    auto& script = m_scripts[*endpoint];
    // A request takes the next answer of the script; without one, the
    // default, which may be a hold until the test scripts one.
    auto ready = [&] { return m_ending || !script.answers.empty() || script.otherwise.response(); };
    // held counts requests parked here for held(). It is lowered again before this request
    // returns.
    if (!ready()) {
        ++script.held;
        m_changed.notify_all();
        m_changed.wait(lock, ready);
        --script.held;
    }
    // Checked first, so a shutdown wins over an answer scripted at the same moment.
    if (m_ending)
        return HttpResponse::text("the service is ending", 503);
    if (!script.answers.empty()) {
        Answer next = std::move(script.answers.front());
        script.answers.pop_front();
        // A scripted hold is used up like any answer, so the next request takes the next entry in
        // the script.
        if (next.response())
            return *next.response();
        // A scripted hold: this request stalls until the service ends.
        ++script.held;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_ending; });
        --script.held;
        return HttpResponse::text("the service is ending", 503);
    }
    // Reached only when ready held, m_ending was false and the script was empty, so otherwise has
    // a response.
    return *script.otherwise.response();
}

std::vector<HttpRequest> FakeService::requests(Endpoint endpoint) const
{
    // The server's log is copied under the server's own lock, then filtered here.
    auto all = m_server->requests();
    std::erase_if(all, [&](const HttpRequest& request) { return !matches(endpoint, request); });
    return all;
}

// Polls every 5 ms because the log lives behind the server's mutex, not this one. A count already
// reached returns true at once, even with a zero timeout.
bool FakeService::wait_for(Endpoint endpoint, std::size_t count, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (requests(endpoint).size() < count) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Uses find instead of operator[], so asking about an endpoint does not add it.
std::size_t FakeService::held(Endpoint endpoint) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_scripts.find(endpoint);
    return found == m_scripts.end() ? 0 : found->second.held;
}

// The document goes out in base64 under "payload". device_key and queue_name appear only when
// given, so a test can leave either field out.
Answer print_job_answer(std::string_view id, std::string_view document, std::optional<std::string_view> device_key,
                        std::optional<std::string_view> queue_name)
{
    nlohmann::json job = {{"id", id}, {"payload", base64::encode(document)}};
    if (device_key)
        job["device_key"] = *device_key;
    if (queue_name)
        job["queue_name"] = *queue_name;
    return Answer::json(job.dump());
}

}  // namespace zelmar::testing
