#pragma once

// An HTTP client that answers from a script and records every request, for
// unit tests of the service's users. Tests that need a real peer use the fake
// service over loopback (support/fake_service.h) instead.
//
//   auto http = std::make_shared<FakeHttpClient>();
//   http->answers = {FakeHttpClient::status(503), FakeHttpClient::json(R"({"id":"w"})")};
//   workstation::ApiClient api("https://api.example", http);
//
// Code that makes its own clients gets client_factory(http); answer_for()
// scripts the answers of one URL (a feed and its download).

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

    // Answers to requests for `url`, in order and before `answers`; the last
    // one stays for every later request to it.
    void answer_for(const std::string& url, Answer answer)
    {
        std::lock_guard lock(m_mutex);
        m_answers_for[url].push_back(std::move(answer));
    }

    // The body of an answer is shown to the request's on_body in pieces of
    // this size, as the real client shows what arrives.
    std::size_t piece_bytes = 16384;

    // A fallback shows the pieces itself, as it likes.
    Answer send(const platform::HttpRequest& request) override
    {
        std::function<Answer(const platform::HttpRequest&)> handler;
        Answer answer = pick(request, handler);
        if (handler)
            return handler(request);
        if (answer && request.on_body) {
            std::string_view body = answer->body;
            for (std::size_t at = 0; at < body.size(); at += piece_bytes)
                request.on_body(body.substr(at, piece_bytes));
        }
        return answer;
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
    // The requests for one URL so far, in order.
    std::vector<platform::HttpRequest> sent_to(std::string_view url) const
    {
        std::lock_guard lock(m_mutex);
        std::vector<platform::HttpRequest> out;
        for (const auto& request : m_sent)
            if (request.url == url)
                out.push_back(request);
        return out;
    }

    // The options of each client that client_factory made, in order.
    std::vector<platform::HttpClientOptions> made() const
    {
        std::lock_guard lock(m_mutex);
        return m_made;
    }
    void record_made(platform::HttpClientOptions options)
    {
        std::lock_guard lock(m_mutex);
        m_made.push_back(std::move(options));
    }

private:
    // The scripted answer, or none with `handler` set to the fallback.
    Answer pick(const platform::HttpRequest& request, std::function<Answer(const platform::HttpRequest&)>& handler)
    {
        {
            std::lock_guard lock(m_mutex);
            m_sent.push_back(request);
            if (auto found = m_answers_for.find(request.url); found != m_answers_for.end() && !found->second.empty()) {
                Answer next = found->second.front();
                if (found->second.size() > 1)
                    found->second.pop_front();
                return next;
            }
            if (!answers.empty()) {
                Answer next = std::move(answers.front());
                answers.pop_front();
                return next;
            }
            if (!fallback)
                return otherwise;
            handler = fallback;
        }
        return fail("answered by the fallback");
    }

    mutable std::mutex m_mutex;
    std::vector<platform::HttpRequest> m_sent;
    std::map<std::string, std::deque<Answer>, std::less<>> m_answers_for;
    std::vector<platform::HttpClientOptions> m_made;
};

// Makes clients that send through `fake`, recording the options each was
// made with.
inline std::function<Result<std::unique_ptr<platform::HttpClient>>(platform::HttpClientOptions)> client_factory(
    std::shared_ptr<FakeHttpClient> fake)
{
    class Client final : public platform::HttpClient {
    public:
        explicit Client(std::shared_ptr<FakeHttpClient> fake) : m_fake(std::move(fake)) {}
        Result<platform::HttpResponse> send(const platform::HttpRequest& request) override
        {
            return m_fake->send(request);
        }

    private:
        std::shared_ptr<FakeHttpClient> m_fake;
    };
    return [fake = std::move(fake)](platform::HttpClientOptions options) -> Result<std::unique_ptr<platform::HttpClient>> {
        fake->record_made(std::move(options));
        return std::make_unique<Client>(fake);
    };
}

// The value of the first header of that name in a request sent, or none.
inline std::optional<std::string> header_of(const platform::HttpRequest& request, std::string_view name)
{
    for (const auto& header : request.headers)
        if (header.name == name)
            return header.value;
    return std::nullopt;
}

}  // namespace zelmar::testing
