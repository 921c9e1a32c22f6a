// The credential store on the freedesktop Secret Service (gnome-keyring,
// KWallet, KeePassXC...), through libsecret's blocking API. Entries are items of
// a schema of our own in the default collection, found by their two attributes
// "service" and "account".

#include "platform/credential_store.h"

#include <string>
#include <thread>

#include <fmt/format.h>
#include <libsecret/secret.h>

namespace zelmar::platform {
namespace {

// The schema name keeps our items apart from other programs' items that use
// the same attribute names.
const SecretSchema credential_schema = {
    "be.zelmar.desktop.Credential",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

// The store's own words for what went wrong; a GError never carries the secret.
Error to_error(GError* error)
{
    Error result{error && error->message ? error->message : "the credential store failed"};
    g_clear_error(&error);
    return result;
}

class SecretServiceStore final : public CredentialStore {
public:
    Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override
    {
        const std::string service_text(service), account_text(account);
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(&credential_schema, nullptr, &error, "service",
                                                    service_text.c_str(), "account", account_text.c_str(), nullptr);
        if (error) {
            secret_password_free(secret);
            return std::unexpected(to_error(error));
        }
        if (!secret)
            return std::optional<std::string>();
        std::optional<std::string> result(secret);
        // Wipes the store's copy before it goes back to the allocator.
        secret_password_free(secret);
        return result;
    }

    Status set(std::string_view service, std::string_view account, std::string_view secret) override
    {
        // libsecret takes the secret as a C string: a NUL would cut it short.
        if (secret.find('\0') != std::string_view::npos)
            return fail("the credential store cannot keep a secret holding a NUL character");
        const std::string service_text(service), account_text(account), secret_text(secret);
        const std::string label = fmt::format("Zelmar: {}", account);
        GError* error = nullptr;
        const gboolean stored = secret_password_store_sync(
            &credential_schema, SECRET_COLLECTION_DEFAULT, label.c_str(), secret_text.c_str(), nullptr, &error,
            "service", service_text.c_str(), "account", account_text.c_str(), nullptr);
        if (!stored)
            return std::unexpected(to_error(error));
        return ok();
    }

    Status remove(std::string_view service, std::string_view account) override
    {
        const std::string service_text(service), account_text(account);
        GError* error = nullptr;
        // FALSE without an error means there was nothing to remove.
        secret_password_clear_sync(&credential_schema, nullptr, &error, "service", service_text.c_str(), "account",
                                   account_text.c_str(), nullptr);
        if (error)
            return std::unexpected(to_error(error));
        return ok();
    }
};

}  // namespace

std::unique_ptr<CredentialStore> make_credential_store()
{
    // The first call of a process finds the Secret Service (starting it on
    // demand) and opens a session with it, which costs more than the lookups
    // after it: done now, on a thread of its own, while the program goes on
    // starting, its first lookups find it ready. A service that never answers
    // keeps only this thread waiting.
    std::thread([] {
        // A lookup of an entry that no one makes: the same steps as a real
        // one, and the service has its collections open after.
        (void)SecretServiceStore().get(credential_service, "");
    }).detach();
    return std::make_unique<SecretServiceStore>();
}

}  // namespace zelmar::platform
