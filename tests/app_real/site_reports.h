#pragma once

// What the site's pages report while the real program runs: each page posts
// what it sees to its own server, which records the request.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/http_server.h"
#include "support/program.h"

namespace zelmar::testing {

// Waits (a minute at most) for the count-th request to path; false on
// time-out, or once the program has ended without it.
bool wait_for(const HttpServer& server, std::string_view path, Program& program, std::size_t count = 1);

// The body of the index-th request to path (the first is 0) as JSON, once it
// has come; null when it never came or is no JSON.
nlohmann::json report(const HttpServer& server, Program& program, std::size_t index = 0,
                      std::string_view path = "/report");

}  // namespace zelmar::testing
