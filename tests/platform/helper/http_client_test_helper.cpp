// A small program for the HTTP client's tests that need a process of their
// own: GIO makes its proxy resolver once per process, from the desktop and
// the environment that the process starts with.
//
//   http_client_test_helper [--ca FILE] METHOD URL [METHOD URL ...]
//     Sends every request at once, each from a thread of its own, with the
//     client as the program makes it (and the test CA in FILE), then writes
//     one line per request to standard error, in the order given:
//     "METHOD URL -> STATUS BODY" or "METHOD URL -> error: TEXT".

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.h"

using namespace zelmar;

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    platform::HttpClientOptions options{.user_agent = "zelmar-test/1"};
    if (args.size() >= 2 && args[0] == "--ca") {
        options.ca_file = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty() || args.size() % 2 != 0) {
        std::fprintf(stderr, "usage: %s [--ca FILE] METHOD URL [METHOD URL ...]\n", argv[0]);
        return 2;
    }
    auto client = platform::make_http_client(options);
    if (!client) {
        std::fprintf(stderr, "no client: %s\n", client.error().text.c_str());
        return 1;
    }

    std::vector<std::string> outcomes(args.size() / 2);
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        senders.emplace_back([&, i] {
            platform::HttpRequest request{.method = args[2 * i], .url = args[2 * i + 1]};
            request.headers = {{"X-Workstation-Token", "t0k3n"}};
            if (request.method == "POST") {
                request.headers.push_back({"Content-Type", "application/json"});
                request.body = "{}";
            }
            auto answer = (*client)->send(request);
            outcomes[i] = answer ? std::to_string(answer->status) + " " + answer->body : "error: " + answer.error().text;
        });
    }
    for (auto& sender : senders)
        sender.join();
    for (std::size_t i = 0; i < outcomes.size(); ++i)
        std::fprintf(stderr, "%s %s -> %s\n", args[2 * i].c_str(), args[2 * i + 1].c_str(), outcomes[i].c_str());
    return 0;
}
