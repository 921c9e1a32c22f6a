#pragma once

// The offline cache: one encrypted copy of the signed-in member's working data
// per API base address, which the site's pages write and read back when the
// service cannot be reached (the start page too, to open the site from it).
// The copy is sealed with a key that belongs to the member who wrote it; when
// another member, or nobody, is reported as signed in, the copy and its key are
// wiped.
//
// One lock is held across each whole operation, file and credential-store work
// included, so operations never overlap and none sees a half-made state. Every
// operation blocks on the disk or the credential store: call them on the
// blocking pool (or a thread of one's own), never on the main thread.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "offline_cache/cache_cipher.h"
#include "offline_cache/key_store.h"

namespace zelmar::platform {
class CredentialStore;
}

namespace zelmar::offline_cache {

// The longest JSON text a write accepts.
inline constexpr std::size_t max_cache_text = 4'194'304;

class OfflineCache {
public:
    // Loads the key on record (when there is one, a cache written in an earlier
    // run is readable at once) and logs whether a cache is present. Never fails.
    // A key store that has not answered leaves the key not known yet: until
    // reread_key has it, nothing is read, written or wiped.
    // `product_folder` is where the cache file lives.
    static std::shared_ptr<OfflineCache> create(std::string_view api_base,
                                                const std::filesystem::path& product_folder,
                                                std::unique_ptr<KeyStore> keys,
                                                RandomSource random = system_random);

    // The same with the key record in `store` under the API base's account;
    // the key on record is loaded through `loading` when given (a store that
    // gives up in time, for a cache made while the program starts).
    static std::shared_ptr<OfflineCache> create(std::string_view api_base,
                                                const std::filesystem::path& product_folder,
                                                std::shared_ptr<platform::CredentialStore> store,
                                                std::shared_ptr<platform::CredentialStore> loading = nullptr);

    OfflineCache(const OfflineCache&) = delete;
    OfflineCache& operator=(const OfflineCache&) = delete;

    // The cached value as the compact JSON text it was written as, whoever's
    // key is held, also before any member has signed in; none without a key,
    // without a file, or for a file that does not open (which stays, with its
    // key, until a wipe or the next write). The text is handed on as it is:
    // parsing 4 MiB only to write it out again would cost more than the rest.
    std::optional<std::string> read();

    // A page reports who signed in (none: signed out; the unpair and revoke
    // paths too). The cache stays only when its key belongs to that member.
    // While the key is not known yet the report is kept, and the rule is
    // applied once it is.
    void member_signed_in(std::optional<std::string> member);

    // Loads the key again when creation could not; then applies a member
    // report that came meanwhile. True once the key is known, false while the
    // key store has not answered. Blocks on the store.
    bool reread_key();

    // Seals `value` for the member signed in and replaces the file with it.
    // The value's "/user/id" must be that member's id, as a JSON string.
    Status write(const nlohmann::json& value);
    // The same for a value as JSON text (a page's, as it came): checked in
    // one pass that reads the member's id on the way, and sealed as it is,
    // without the white space between its tokens. A text that is no JSON
    // value fails with "not a JSON value: " and the reader's text.
    // Both fail with "the credential store has not answered yet" while the
    // key is not known: a key made then could replace one on record.
    Status write_text(std::string_view text);

    const std::filesystem::path& path() const { return m_path; }

private:
    struct CacheState {
        std::optional<HeldKey> held;
        // Whether the key store has answered; `held` means nothing before.
        bool key_known = false;
        std::optional<std::string> member;
        // A member report that came while the key was not known.
        bool member_rule_waits = false;
        // The tag of the file on disk when its text is known to be a JSON
        // value: this process wrote it, or has read and checked it.
        std::optional<Tag> checked;
    };

    OfflineCache(std::filesystem::path path, std::unique_ptr<KeyStore> keys, RandomSource random);

    // Removes the files and the key record and forgets the key; the cache lock
    // is held by the caller.
    void wipe();
    // The member rule for the member signed in; the cache lock is held.
    void apply_member_rule();

    const std::filesystem::path m_path;
    const std::unique_ptr<KeyStore> m_keys;
    const RandomSource m_random;
    std::mutex m_mutex;
    CacheState m_state;
    // Under the cache lock: the room in which writes seal their text.
    std::string m_sealing;
};

}  // namespace zelmar::offline_cache
