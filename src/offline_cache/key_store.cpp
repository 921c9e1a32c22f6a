#include "offline_cache/key_store.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json_record.h"
#include "base/json_writer.h"
#include "platform/credential_store.h"

namespace zelmar::offline_cache {

namespace {

constexpr json::Field<Stored> stored_fields[] = {
    json::field<&Stored::key>("key", json::Presence::Required),
    json::field<&Stored::owner>("owner", json::Presence::Required),
};

}  // namespace

Status read_value(json::Reader& reader, Stored& stored)
{
    return json::read_record(reader, stored, "struct Stored", stored_fields);
}

Result<Stored> parse_stored(std::string_view text)
{
    return json::parse<Stored>(text);
}

std::string write_stored(const HeldKey& key)
{
    // Members in ascending order of their names: "key", then "owner".
    return json::write(nlohmann::json{{"key", base64::encode(key.key)}, {"owner", key.owner}});
}

std::string cache_key_account(std::string_view api_base)
{
    return fmt::format("{} offline cache", api_base);
}

CredentialKeyStore::CredentialKeyStore(std::shared_ptr<platform::CredentialStore> store, std::string account)
    : m_store(std::move(store)), m_account(std::move(account))
{
}

Result<std::optional<HeldKey>> CredentialKeyStore::load()
{
    // No entry and a damaged record mean "no key": the cache then reads as
    // empty and the next writer makes a fresh key. A store that has not
    // answered says nothing either way.
    auto secret = TRY(m_store->get(platform::credential_service, m_account));
    if (!secret)
        return std::nullopt;
    auto stored = parse_stored(*secret);
    if (!stored)
        return std::nullopt;
    auto bytes = base64::decode(stored->key);
    if (!bytes || bytes->size() != key_size)
        return std::nullopt;
    HeldKey held;
    held.owner = std::move(stored->owner);
    std::copy(bytes->begin(), bytes->end(), held.key.begin());
    std::fill(bytes->begin(), bytes->end(), std::uint8_t{0});
    return std::optional<HeldKey>(std::move(held));
}

Status CredentialKeyStore::store(const HeldKey& key)
{
    return m_store->set(platform::credential_service, m_account, write_stored(key));
}

void CredentialKeyStore::remove()
{
    // A record left behind does no harm: without its file it opens nothing,
    // and the next write for its owner replaces it.
    (void)m_store->remove(platform::credential_service, m_account);
}

void CredentialKeyStore::user_asked()
{
    m_store->user_asked();
}

}  // namespace zelmar::offline_cache
