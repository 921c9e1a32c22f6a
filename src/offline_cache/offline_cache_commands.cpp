#include "offline_cache/offline_cache_commands.h"

#include <utility>

#include "offline_cache/offline_cache.h"

namespace zelmar::offline_cache {

Result<nlohmann::json> offline_cache_read(OfflineCache& cache)
{
    auto value = cache.read();
    return value ? std::move(*value) : nlohmann::json(nullptr);
}

Result<nlohmann::json> offline_cache_write(OfflineCache& cache, const nlohmann::json& value)
{
    TRY_STATUS(cache.write(value));
    return nlohmann::json(nullptr);
}

Result<nlohmann::json> offline_cache_wipe(OfflineCache& cache, std::optional<std::string> member)
{
    cache.member_signed_in(std::move(member));
    return nlohmann::json(nullptr);
}

}  // namespace zelmar::offline_cache
