#pragma once

// A scripted HTTP client: it records every request (with the client options
// it was made with) and answers from a script by URL, in order, or with a
// handler. No network.
//
//   auto http = std::make_shared<fakes::FakeHttpClient>();
//   http->answer("https://x/feed", platform::HttpResponse{.status = 204});
//   http->answer("https://x/feed", fail("Couldn't connect to server"));
//   ... code under test gets http->factory() ...
//   EXPECT_EQ(http->sent().size(), 2u);

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_client.h"

namespace zelmar::fakes {

class FakeHttpClient final : public platform::HttpClient, public std::enable_shared_from_this<FakeHttpClient> {
public:
    struct Sent {
        platform::HttpRequest request;
        platform::HttpClientOptions options;
    };
    using Handler = std::function<Result<platform::HttpResponse>(const platform::HttpRequest&)>;

    // The next answer to a request for url; answers queue up in order, and
    // the last one stays for every later request.
    void answer(const std::string& url, Result<platform::HttpResponse> response)
    {
        std::lock_guard lock(m_mutex);
        m_answers[url].push_back(std::move(response));
    }
    // Answers every request for url (replacing the queued answers).
    void answer_with(const std::string& url, Handler handler)
    {
        std::lock_guard lock(m_mutex);
        m_handlers[url] = std::move(handler);
        m_answers.erase(url);
    }

    Result<platform::HttpResponse> send(const platform::HttpRequest& request) override
    {
        return send_with({}, request);
    }

    // Clients that record the options they were made with and send through this one.
    std::function<Result<std::unique_ptr<platform::HttpClient>>(platform::HttpClientOptions)> factory()
    {
        std::weak_ptr<FakeHttpClient> weak = weak_from_this();
        return [weak](platform::HttpClientOptions options) -> Result<std::unique_ptr<platform::HttpClient>> {
            auto self = weak.lock();
            if (!self)
                return fail("the fake client is gone");
            if (self->make_failure)
                return fail(*self->make_failure);
            return std::unique_ptr<platform::HttpClient>(new Made(self, std::move(options)));
        };
    }

    std::vector<Sent> sent() const
    {
        std::lock_guard lock(m_mutex);
        return m_sent;
    }
    std::vector<Sent> sent_to(const std::string& url) const
    {
        std::vector<Sent> out;
        for (auto& one : sent())
            if (one.request.url == url)
                out.push_back(one);
        return out;
    }

    // When set, the factory fails with it.
    std::optional<std::string> make_failure;

private:
    class Made final : public platform::HttpClient {
    public:
        Made(std::shared_ptr<FakeHttpClient> owner, platform::HttpClientOptions options)
            : m_owner(std::move(owner)), m_options(std::move(options))
        {
        }
        Result<platform::HttpResponse> send(const platform::HttpRequest& request) override
        {
            return m_owner->send_with(m_options, request);
        }

    private:
        std::shared_ptr<FakeHttpClient> m_owner;
        platform::HttpClientOptions m_options;
    };

    Result<platform::HttpResponse> send_with(platform::HttpClientOptions options, const platform::HttpRequest& request)
    {
        Handler handler;
        Result<platform::HttpResponse> answer = fail("no answer scripted for " + request.url);
        {
            std::lock_guard lock(m_mutex);
            m_sent.push_back({request, std::move(options)});
            if (auto found = m_handlers.find(request.url); found != m_handlers.end()) {
                handler = found->second;
            } else if (auto queued = m_answers.find(request.url); queued != m_answers.end() && !queued->second.empty()) {
                answer = queued->second.front();
                if (queued->second.size() > 1)
                    queued->second.pop_front();
            }
        }
        if (handler)
            return handler(request);
        return answer;
    }

    mutable std::mutex m_mutex;
    std::map<std::string, std::deque<Result<platform::HttpResponse>>> m_answers;
    std::map<std::string, Handler> m_handlers;
    std::vector<Sent> m_sent;
};

}  // namespace zelmar::fakes
