#pragma once

// The workstation's session with the service: its API client and its token,
// which is kept in the credential store under the API base address, so each
// address has a pairing of its own. Shared by the workstation, the card-read
// posting threads and the printing workers.
//
// The token is never logged or written anywhere but the credential store.
// Its lock is held only to read, set or clear the text in memory; the store is
// called outside it.

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "workstation/api.h"
#include "workstation/belpic.h"
#include "workstation/read_outcome.h"

namespace zelmar::platform {
class CredentialStore;
}

namespace zelmar::workstation {

class WorkstationSession {
public:
    // `account` is the API base address; `token`, the one read from the
    // store at start (none: not paired).
    WorkstationSession(ApiClient api, std::string account, std::shared_ptr<platform::CredentialStore> credentials,
                       std::optional<std::string> token);

    const ApiClient& api() const { return m_api; }
    const std::string& account() const { return m_account; }

    // A copy of the token, or none. An operation reads it once at its start
    // and goes on with that copy.
    std::optional<std::string> token() const;

    // Stores the token and then holds it; on the store's error (whose text is
    // returned) the token held stays as it was.
    Status store_token(std::string token);

    // Deletes the stored token (a failure is ignored) and holds none.
    void forget_token();

    // The same, only while `token` is still the one held: a 401 to a request
    // made with an older token must not forget a pairing made since. True
    // when it forgot.
    bool forget_token_if(std::string_view token);

    // Posts one card read with `token` (the caller's one copy of the token):
    // a good read as the chip read, a read whose chip could not be read as a
    // chip-unreadable report; a card removed, reset or not an eID sends
    // nothing, and nothing is sent without a token. Retries by API_RETRY,
    // sleeping on `clock` on the calling thread; `stop` cuts a wait short.
    // Revoked does not forget the token: the caller hands it to
    // Workstation::on_revoked.
    ReadOutcome post_read(const ChipReadResult& read, const std::optional<std::string>& token, Clock& clock,
                          std::stop_token stop = {}) const;

    // The outcome of a failed card read or chip-unreadable report; logs
    // "API call failed: {}".
    ReadOutcome classify_failure(const ApiError& error, bool chip_unreadable_report) const;

private:
    const ApiClient m_api;
    const std::string m_account;
    const std::shared_ptr<platform::CredentialStore> m_credentials;
    mutable std::mutex m_token_mutex;
    std::optional<std::string> m_token;
    // Orders the store's writes and deletions with the token in memory, so
    // that a deletion for an old token cannot land after a new one was stored.
    std::mutex m_store_mutex;
};

// The token stored for the account, or none: a missing entry and every
// failure read as no token. The error, when there was one, goes to `failure`.
std::optional<std::string> read_stored_token(platform::CredentialStore& credentials, std::string_view account,
                                             std::optional<std::string>* failure = nullptr);

// Creates or replaces the account's entry with the token: nothing, or the
// store's error text.
Status save_stored_token(platform::CredentialStore& credentials, std::string_view account, std::string_view token);

// Removes the account's entry. A store that fails to delete keeps it; the
// failure is ignored.
void delete_stored_token(platform::CredentialStore& credentials, std::string_view account);

}  // namespace zelmar::workstation
