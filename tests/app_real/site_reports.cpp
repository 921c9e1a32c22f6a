/*
 * Waits for a page's posts in short slices while watching that the program still runs, then reads
 * the chosen post's body as JSON.
 */
#include "app_real/site_reports.h"

namespace zelmar::testing {

bool wait_for(const HttpServer& server, std::string_view path, Program& program, std::size_t count)
{
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (server.wait_for(path, count, 250ms))
            return true;
        // Once the program has ended, one last check without waiting still counts a request that
        // landed just before it exited.
        if (!program.running())
            return server.wait_for(path, count, 0ms);
    }
    return false;
}

nlohmann::json report(const HttpServer& server, Program& program, std::size_t index, std::string_view path)
{
    // The index is zero-based, so the index-th request needs index + 1 to have come.
    if (!wait_for(server, path, program, index + 1))
        return nullptr;
    return nlohmann::json::parse(server.requests(path).at(index).body, nullptr, false);
}

}  // namespace zelmar::testing
