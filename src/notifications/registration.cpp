/*
 * Reads and writes the notification registration as JSON and keeps it in the credential store
 * under an account derived from the API base. Text from the store and from a page command goes
 * through the same field table, and write_registration produces the text that lookup later parses
 * back. StoredRegistration binds one store to that account, so lookup, store and forget all
 * address the same entry.
 */
#include "notifications/registration.h"

#include <utility>

#include <fmt/format.h>

#include "base/json_writer.h"
#include "framework/args.h"
#include "platform/credential_store.h"

namespace zelmar::notifications {

namespace {

// All three members are required, and the header's array form lists them in this same order.
constexpr json::Field<Registration> registration_fields[] = {
    json::field<&Registration::token>("token", json::Presence::Required),
    json::field<&Registration::practitioner_id>("practitionerId", json::Presence::Required),
    json::field<&Registration::language>("language", json::Presence::Required),
};

}  // namespace

Status read_value(json::Reader& reader, Registration& registration)
{
    return json::read_record(reader, registration, "struct Registration", registration_fields);
}

Result<Registration> parse_registration(std::string_view text)
{
    return json::parse<Registration>(text);
}

std::string write_registration(const Registration& registration)
{
    std::string out = "{\"token\":";
    json::append_quoted(out, registration.token);
    out += ",\"practitionerId\":";
    json::append_quoted(out, registration.practitioner_id);
    out += ",\"language\":";
    json::append_quoted(out, registration.language);
    out += '}';
    return out;
}

Result<Registration> arg_registration(const framework::Invocation& call, std::string_view key)
{
    return framework::read_arg<Registration>(call, key);
}

std::string registration_account(std::string_view api_base)
{
    // The base text is used as it is, with no normalising, so two spellings of one address give
    // two separate accounts.
    return fmt::format("{} notifications", api_base);
}

StoredRegistration::StoredRegistration(std::shared_ptr<platform::CredentialStore> store, std::string_view api_base)
    : m_store(std::move(store)), m_account(registration_account(api_base))
{
}

Result<std::optional<Registration>> StoredRegistration::lookup() const
{
    auto secret = TRY(m_store->get(platform::credential_service, m_account));
    if (!secret)
        return std::nullopt;
    auto registration = parse_registration(*secret);
    if (!registration)
        return std::nullopt;
    return std::optional<Registration>(std::move(*registration));
}

Status StoredRegistration::store(const Registration& registration) const
{
    // The store keeps exactly the text of write_registration, which parse_registration reads back
    // in lookup.
    return m_store->set(platform::credential_service, m_account, write_registration(registration));
}

void StoredRegistration::forget() const
{
    // A record left behind is replaced by the next registration.
    (void)m_store->remove(platform::credential_service, m_account);
}

StoredRegistration registration_entry(std::shared_ptr<platform::CredentialStore> store, std::string_view api_base)
{
    return StoredRegistration(std::move(store), api_base);
}

void forget_stored_registration(std::shared_ptr<platform::CredentialStore> store, std::string_view api_base)
{
    // A temporary entry is enough, since forget needs nothing but the store and the account.
    registration_entry(std::move(store), api_base).forget();
}

}  // namespace zelmar::notifications
