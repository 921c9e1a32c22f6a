#pragma once

// The work of the page commands offline_cache_read, offline_cache_write and
// offline_cache_wipe, after the dispatcher has read their arguments. Each
// blocks on the disk or the credential store: run it on the blocking pool.
// The answer is the command's JSON result (null when it has none) or the error
// text that the page's promise rejects with.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zelmar::offline_cache {

class OfflineCache;

// The cached value, or null when there is none; no error of its own.
Result<nlohmann::json> offline_cache_read(OfflineCache& cache);

// `cache`: the value to keep (any JSON). Null, or "no member signed in",
// "not the member signed in", "too large", "no randomness", "not sealed", the
// credential store's text or the file system's.
Result<nlohmann::json> offline_cache_write(OfflineCache& cache, const nlohmann::json& value);

// `member`: the member id that signed in, or none when the page signed out.
// Always null.
Result<nlohmann::json> offline_cache_wipe(OfflineCache& cache, std::optional<std::string> member);

}  // namespace zelmar::offline_cache
