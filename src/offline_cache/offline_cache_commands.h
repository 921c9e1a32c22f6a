#pragma once

// The work of the page commands offline_cache_read, offline_cache_write and
// offline_cache_wipe, after the dispatcher has read their arguments, each named
// after its command. Each blocks on the disk or the credential store: run it
// on the blocking pool.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zelmar::offline_cache {

class OfflineCache;

// The answer as JSON text (for Responder::resolve_json): the cached value, or
// null when there is none. It has no error of its own.
Result<std::string> offline_cache_read(OfflineCache& cache);

// `cache`: the value to keep (any JSON), as the page wrote its text. Answers
// null on success, else "no member signed in", "not the member signed in",
// "not a JSON value: ", "too large", "no randomness", "not sealed", the
// credential store's text or the file system's.
Status offline_cache_write(OfflineCache& cache, std::string_view text);
// The same for a value as a tree.
Status offline_cache_write(OfflineCache& cache, const nlohmann::json& value);

// The page's wipe is a sign-in report: `member` is the member id that signed
// in, or none when the page signed out, and the cache is wiped unless its key
// is that member's (OfflineCache::member_signed_in). Always answers null.
Status offline_cache_wipe(OfflineCache& cache, std::optional<std::string> member);

}  // namespace zelmar::offline_cache
