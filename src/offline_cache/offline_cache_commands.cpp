#include "offline_cache/offline_cache_commands.h"

#include <utility>

#include "offline_cache/offline_cache.h"

namespace zelmar::offline_cache {

Result<std::string> offline_cache_read(OfflineCache& cache)
{
    return cache.read().value_or("null");
}

Status offline_cache_write(OfflineCache& cache, std::string_view text)
{
    return cache.write_text(text);
}

Status offline_cache_write(OfflineCache& cache, const nlohmann::json& value)
{
    return cache.write(value);
}

Status offline_cache_wipe(OfflineCache& cache, std::optional<std::string> member)
{
    // Wipes only what is not this member's: the same rule as a sign-in.
    cache.member_signed_in(std::move(member));
    return ok();
}

}  // namespace zelmar::offline_cache
