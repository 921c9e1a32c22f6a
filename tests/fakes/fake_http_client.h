#pragma once

// An HTTP client that answers from a script and records every request, for
// unit tests of the service's users. Tests that need a real peer use the fake
// service over loopback (support/fake_service.h) instead.
//
//   auto http = std::make_shared<FakeHttpClient>();
//   http->answers = {FakeHttpClient::status(503), FakeHttpClient::json(R"({"id":"w"})")};
//   workstation::ApiClient api("https://api.example", http);

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_client.h"

namespace zelmar::testing {

class FakeHttpClient final : public platform::HttpClient {
public:
    using Answer = Result<platform::HttpResponse>;

    static Answer status(int code, std::string body = {})
    {
        platform::HttpResponse response;
        response.status = code;
        response.body = std::move(body);
        return response;
    }
    static Answer json(std::string body, int code = 200) { return status(code, std::move(body)); }
    static Answer no_answer(std::string text = "connection refused") { return fail(std::move(text)); }

    // Answers in order, one a request; once they are used up, the fallback
    // (when set) and else `otherwise`.
    std::deque<Answer> answers;
    std::function<Answer(const platform::HttpRequest&)> fallback;
    Answer otherwise = status(204);

    Answer send(const platform::HttpRequest& request) override
    {
        std::function<Answer(const platform::HttpRequest&)> handler;
        {
            std::lock_guard lock(m_mutex);
            m_sent.push_back(request);
            if (!answers.empty()) {
                Answer next = std::move(answers.front());
                answers.pop_front();
                return next;
            }
            if (!fallback)
                return otherwise;
            handler = fallback;
        }
        return handler(request);
    }

    // The requests so far, in order.
    std::vector<platform::HttpRequest> sent() const
    {
        std::lock_guard lock(m_mutex);
        return m_sent;
    }
    std::size_t count() const
    {
        std::lock_guard lock(m_mutex);
        return m_sent.size();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<platform::HttpRequest> m_sent;
};

// The value of the first header of that name in a request sent, or none.
inline std::optional<std::string> header_of(const platform::HttpRequest& request, std::string_view name)
{
    for (const auto& header : request.headers)
        if (header.name == name)
            return header.value;
    return std::nullopt;
}

}  // namespace zelmar::testing
