#pragma once

// What the tests of the real program against a keyring share: the pages'
// scripts, the environment of a start on a bus of the test's own, and the
// earlier run that leaves a pairing, a registration and a member's cache in
// the keyring.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fakes/temp_folder.h"
#include "support/http_server.h"
#include "support/program.h"

namespace zelmar::testing {

// A page's script functions: answer(promise) is the promise's outcome as the
// page reports it ({value: ...} or {error: its text}); until(step) waits until
// the test answers "go" to POST /go/<step>.
extern const std::string_view page_functions;

// The page of the earlier run: pairs the computer, signs practitioner p1 in
// for notifications (device "device-7f3a"), reports member A and writes
// `cache` for A; posts what it was told to /report.
std::string first_run_page(const nlohmann::json& cache);

// The page of a start at login: it reports member A signed in and tries a
// pairing while the keyring has not answered (/locked), then waits until the
// computer is paired, the registration is back and the cache reads (or
// `longest` has passed) and reports what it found (/report).
std::string locked_start_page(std::chrono::seconds longest);

// The offline cache's files in the product folder.
std::size_t cache_file_count(const std::filesystem::path& folder);

// The environment of a start on the bus at `bus_address`, with the site of
// the fake service.
std::map<std::string, std::optional<std::string>> on_bus(const HttpServer& site, const std::string& bus_address);

// The earlier run, with the keyring unlocked on a bus of its own: pairs the
// computer, signs the practitioner in and keeps member A's cache
// (first_run_page). `while_up` gets the bus while that keyring still answers
// on it. Fails the test (fatally) when the run did not keep them.
void run_earlier(HttpServer& site, const ProgramHome& home, const TempFolder& keyrings, const nlohmann::json& cache,
                 const std::function<void(const std::string& bus_address)>& while_up = {});

}  // namespace zelmar::testing
