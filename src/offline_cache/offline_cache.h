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

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/awaited_answer.h"
#include "base/result.h"
#include "offline_cache/cache_cipher.h"
#include "platform/credential_store.h"
#include "offline_cache/key_store.h"

namespace zelmar::offline_cache {

// The longest JSON text a write accepts.
inline constexpr std::size_t max_cache_text = 4'194'304;

class OfflineCache {
public:
    // Never fails, and does not load the key yet: until load_key has the key
    // store's answer, the key is not known, and nothing is read, written or
    // kept over it (a sign-out still wipes the file: that needs no key).
    // `product_folder` is where the cache file lives; `answer_wait`, how
    // long a page's call waits for the key's read that is due or under way.
    static std::shared_ptr<OfflineCache> create(std::string_view api_base,
                                                const std::filesystem::path& product_folder,
                                                std::unique_ptr<KeyStore> keys, RandomSource random = system_random,
                                                std::chrono::milliseconds answer_wait = platform::credential_answer_wait);

    // The same with the key record in `store` under the API base's account.
    static std::shared_ptr<OfflineCache> create(std::string_view api_base,
                                                const std::filesystem::path& product_folder,
                                                std::shared_ptr<platform::CredentialStore> store,
                                                std::chrono::milliseconds answer_wait = platform::credential_answer_wait);

    OfflineCache(const OfflineCache&) = delete;
    OfflineCache& operator=(const OfflineCache&) = delete;

    // The cached value as the compact JSON text it was written as, whoever's
    // key is held, also before any member has signed in; none without a key,
    // without a file, or for a file that does not open (which stays, with its
    // key, until a wipe or the next write). The text is handed on as it is:
    // parsing 4 MiB only to write it out again would cost more than the rest.
    // A key not known yet is waited for (the answer wait), then none.
    std::optional<std::string> read();

    // A page reports who signed in (none: signed out; the unpair and revoke
    // paths too). The cache stays only when its key belongs to that member.
    // None needs no key: the file goes at once, and the key record with it
    // (the key store makes that removal once it can). A member's report
    // while the key is not known yet is kept, and applied once it is; the
    // key store may ask the user to unlock it meanwhile.
    void member_signed_in(std::optional<std::string> member);

    // Loads the key while it is not known; then applies a member report that
    // came meanwhile. The first load logs "offline cache present: {}" (after
    // "offline cache key not read: {}" when the store has not answered), a
    // later one "offline cache key read, cache present: {}". True once the
    // key is known, false while the key store has not answered. Blocks on
    // the store for as long as it takes to answer.
    bool load_key();

    // Seals `value` for the member signed in and replaces the file with it.
    // The value's "/user/id" must be that member's id, as a JSON string.
    Status write(const nlohmann::json& value);
    // The same for a value as JSON text (a page's, as it came): checked in
    // one pass that reads the member's id on the way, and sealed as it is,
    // without the white space between its tokens. A text that is no JSON
    // value fails with "not a JSON value: " and the reader's text.
    // Both fail with "the credential store has not answered yet" while the
    // key is not known after the answer wait: a key made then could replace
    // one on record.
    Status write_text(std::string_view text);

    const std::filesystem::path& path() const { return m_path; }

private:
    struct CacheState {
        std::optional<HeldKey> held;
        std::optional<std::string> member;
        // A member report that came while the key was not known.
        bool member_rule_waits = false;
        // The tag of the file on disk when its text is known to be a JSON
        // value: this process wrote it, or has read and checked it.
        std::optional<Tag> checked;
    };

    OfflineCache(std::filesystem::path path, std::unique_ptr<KeyStore> keys, RandomSource random,
                 std::chrono::milliseconds answer_wait);

    // Removes the files and the key record and forgets the key; the cache lock
    // is held by the caller.
    void wipe();
    // The member rule for the member signed in; the cache lock is held.
    void apply_member_rule();

    const std::filesystem::path m_path;
    const std::unique_ptr<KeyStore> m_keys;
    const RandomSource m_random;
    const std::chrono::milliseconds m_answer_wait;
    std::atomic<bool> m_loaded_before{false};
    // Whether the key store has answered; `held` means nothing before. Its
    // own lock is taken inside the cache lock, never the other way round.
    AwaitedAnswer m_key_answer;
    std::mutex m_mutex;
    CacheState m_state;
    // Under the cache lock: the room in which writes seal their text.
    std::string m_sealing;
};

}  // namespace zelmar::offline_cache
