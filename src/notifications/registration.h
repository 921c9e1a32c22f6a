#pragma once

// The notification device registration that a page of the site hands the
// program after its practitioner signed in with the service: the device token
// under which the service knows this desktop, the practitioner's id and
// language. It is kept in memory and, so that it survives a restart, in the
// credential store under "{api base} notifications".

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/result.h"
#include "framework/invoke.h"

namespace zelmar::platform {
class CredentialStore;
}

namespace zelmar::notifications {

struct Registration {
    // Sent as X-Desktop-Device-Token; a secret, never logged.
    std::string token;
    // The key of the hidden-names setting.
    std::string practitioner_id;
    // Stored and reported in the status; read nowhere else.
    std::string language;

    bool operator==(const Registration&) const = default;
};

// The strict reader: an object with the three members as texts (others
// ignored, none twice), or an array of exactly the three texts in the order
// token, practitionerId, language. Errors name "struct Registration".
Status read_value(json::Reader& reader, Registration& registration);
Result<Registration> parse_registration(std::string_view text);

// {"token":…,"practitionerId":…,"language":…}: compact, in that order.
std::string write_registration(const Registration& registration);

// A page command's argument under `key`, read by the same rules; a wrong one
// gives "invalid args `{key}` for command `{command}`: " and the reader's text.
Result<Registration> arg_registration(const framework::Invocation& call, std::string_view key);

// "{api base} notifications": the credential account of the registration.
std::string registration_account(std::string_view api_base);

// The registration's entry in the credential store, under the program's
// service name. Every call blocks on the store.
class StoredRegistration {
public:
    StoredRegistration(std::shared_ptr<platform::CredentialStore> store, std::string_view api_base);

    // The registration kept there; none when there is no entry or the text
    // is no registration (which stays in the store). A store that fails or
    // has not answered gives its error: whether a registration is kept is
    // not known then.
    Result<std::optional<Registration>> lookup() const;
    // Writes the registration's JSON text; the store's error when it fails.
    Status store(const Registration& registration) const;
    // Deletes the entry; every failure is ignored, since a registration
    // left behind is replaced at the next sign-in.
    void forget() const;

    const std::string& account() const { return m_account; }

private:
    std::shared_ptr<platform::CredentialStore> m_store;
    std::string m_account;
};

// The entry of the registration for the API base address.
StoredRegistration registration_entry(std::shared_ptr<platform::CredentialStore> store, std::string_view api_base);

// Deletes the registration stored for the API base address; every failure
// is ignored.
void forget_stored_registration(std::shared_ptr<platform::CredentialStore> store, std::string_view api_base);

}  // namespace zelmar::notifications
