#pragma once

// Where the offline cache keeps its key between runs: one entry of the
// credential store per API base address, holding the key and its owner as a
// small JSON record.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "offline_cache/cache_cipher.h"

namespace zelmar::platform {
class CredentialStore;
}

namespace zelmar::offline_cache {

class KeyStore {
public:
    virtual ~KeyStore() = default;
    // The key on record; none when there is none or the record is damaged.
    // The store's error when it has not answered (a locked keyring): whether
    // there is a key is not known then, which is not "no key".
    virtual Result<std::optional<HeldKey>> load() = 0;
    virtual Status store(const HeldKey& key) = 0;
    // Removes the record; failures are ignored.
    virtual void remove() = 0;
    // The user asked for something that needs the key: the store may ask
    // them to unlock it.
    virtual void user_asked() {}
};

// The key record's fields as the entry holds them: the key in base64 (standard
// alphabet, padded) and the owner's member id.
struct Stored {
    std::string key;
    std::string owner;
};

// Reads the entry's text: an object with both members as texts (others
// ignored, none twice), or an array of exactly those two texts.
Result<Stored> parse_stored(std::string_view text);

// The entry's text: {"key":"…","owner":"…"}, compact, in that order.
std::string write_stored(const HeldKey& key);

// "{api base} offline cache": the account of the key record.
std::string cache_key_account(std::string_view api_base);

// The key record in the credential store, under the program's service name.
class CredentialKeyStore final : public KeyStore {
public:
    CredentialKeyStore(std::shared_ptr<platform::CredentialStore> store, std::string account);

    Result<std::optional<HeldKey>> load() override;
    Status store(const HeldKey& key) override;
    void remove() override;
    void user_asked() override;

    const std::string& account() const { return m_account; }

private:
    std::shared_ptr<platform::CredentialStore> m_store;
    std::string m_account;
};

}  // namespace zelmar::offline_cache
