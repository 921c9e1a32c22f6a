#include "offline_cache/offline_cache.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include <unistd.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "offline_cache/cache_file.h"
#include "platform/credential_store.h"

namespace zelmar::offline_cache {
namespace {

constexpr std::string_view log_target = "zelmar_desktop::offline_cache";

// The length of the top-level array `name` of the value; 0 when it is missing
// or not an array.
std::size_t array_length(const nlohmann::json& value, std::string_view name)
{
    if (!value.is_object())
        return 0;
    const auto found = value.find(name);
    return found != value.end() && found->is_array() ? found->size() : 0;
}

// The text at "/user/id" when it is a JSON string.
const std::string* user_id(const nlohmann::json& value)
{
    if (!value.is_object())
        return nullptr;
    const auto user = value.find("user");
    if (user == value.end() || !user->is_object())
        return nullptr;
    const auto id = user->find("id");
    return id != user->end() && id->is_string() ? id->get_ptr<const std::string*>() : nullptr;
}

// Whether the text is one JSON value, at any depth (a page's value may nest
// deeper than records do), with nothing after it: a NUL byte ends nothing.
bool is_json_value(std::string_view text)
{
    return json::check_value(text).has_value();
}

Error report_write_failure(Error error)
{
    log::info(log_target, "offline cache not written: {}", error.text);
    return error;
}

// Removes a file of the cache; one that is not there is no failure.
void remove_file(const std::filesystem::path& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        log::info(log_target, "offline cache file not removed: {}", std::generic_category().message(errno));
}

}  // namespace

std::shared_ptr<OfflineCache> OfflineCache::create(std::string_view api_base,
                                                   const std::filesystem::path& product_folder,
                                                   std::unique_ptr<KeyStore> keys, RandomSource random)
{
    std::shared_ptr<OfflineCache> cache(
        new OfflineCache(cache_file_path(product_folder, api_base), std::move(keys), std::move(random)));
    // Not shared yet, but the lock keeps the rule simple: state only under it.
    std::lock_guard lock(cache->m_mutex);
    cache->m_state.held = cache->m_keys->load();
    std::error_code ignored;
    const bool present = cache->m_state.held && std::filesystem::exists(cache->m_path, ignored);
    log::info(log_target, "offline cache present: {}", present);
    return cache;
}

std::shared_ptr<OfflineCache> OfflineCache::create(std::string_view api_base,
                                                   const std::filesystem::path& product_folder,
                                                   std::shared_ptr<platform::CredentialStore> store)
{
    return create(api_base, product_folder,
                  std::make_unique<CredentialKeyStore>(std::move(store), cache_key_account(api_base)));
}

OfflineCache::OfflineCache(std::filesystem::path path, std::unique_ptr<KeyStore> keys, RandomSource random)
    : m_path(std::move(path)), m_keys(std::move(keys)), m_random(std::move(random))
{
}

std::optional<std::string> OfflineCache::read()
{
    std::lock_guard lock(m_mutex);
    if (!m_state.held)
        return std::nullopt;
    auto file = read_whole_file(m_path);
    if (!file)
        return std::nullopt;

    // Opened where it was read: a cache of megabytes is not copied.
    const std::size_t size = file->size();
    if (open_in_place(*m_state.held, *file) && is_json_value(*file)) {
        log::info(log_target, "offline cache read: {} bytes", size);
        return std::move(*file);
    }
    log::info(log_target, "offline cache unreadable, ignored: {} bytes", size);
    return std::nullopt;
}

void OfflineCache::member_signed_in(std::optional<std::string> member)
{
    std::lock_guard lock(m_mutex);
    if (!member || !m_state.held || m_state.held->owner != *member) {
        wipe();
        log::info(log_target, "offline cache wiped");
    } else {
        log::info(log_target, "offline cache kept for the member signing in");
    }
    m_state.member = std::move(member);
}

Status OfflineCache::write(const nlohmann::json& value)
{
    std::lock_guard lock(m_mutex);
    if (!m_state.member)
        return fail("no member signed in");
    const std::string& member = *m_state.member;
    const std::string* id = user_id(value);
    if (!id || *id != member)
        return fail("not the member signed in");

    // The text is written where it is then sealed in place, after room for
    // the nonce; the room for a whole cache is reserved at once, which spares
    // the copies of a growing buffer (pages never touched cost nothing).
    std::string sealed(nonce_size, '\0');
    sealed.reserve(nonce_size + max_cache_text + tag_size);
    json::append(sealed, value);
    const std::size_t text_size = sealed.size() - nonce_size;
    if (text_size > max_cache_text) {
        log::info(log_target, "offline cache refused: {} bytes", text_size);
        return fail("too large");
    }

    if (!m_state.held || m_state.held->owner != member) {
        // Another member's cache never outlives a key change.
        if (m_state.held)
            wipe();
        HeldKey key = TRY(new_cache_key(member, m_random));
        TRY_STATUS(m_keys->store(key));
        m_state.held = std::move(key);
    }

    TRY_STATUS(seal_in_place(*m_state.held, sealed, m_random));
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size());
    if (auto written = write_atomically(m_path, bytes); !written)
        return std::unexpected(report_write_failure(std::move(written).error()));

    log::info(log_target, "offline cache saved: {} appointment(s), {} block(s), {} contact(s), {} bytes",
              array_length(value, "appointments"), array_length(value, "blocks"), array_length(value, "contacts"),
              sealed.size());
    return ok();
}

void OfflineCache::wipe()
{
    remove_file(m_path);
    remove_file(temp_path(m_path));
    m_keys->remove();
    m_state.held.reset();
}

}  // namespace zelmar::offline_cache
