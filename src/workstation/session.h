#pragma once

// The workstation's session with the service: its API client and its token,
// which is kept in the credential store under the API base address, so each
// address has a pairing of its own. Shared by the workstation, the card-read
// posting threads and the printing workers.
//
// The token is never logged or written anywhere but the credential store.
// Its lock is held only to read, set or clear the text in memory; the store is
// called outside it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/awaited_answer.h"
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
    // `account` is the API base address. Whether a token is stored is not
    // known yet: the store is read off the main thread, and what it answers
    // is held through take_stored_token, unless a pairing, unpairing or
    // revocation has settled it first.
    WorkstationSession(ApiClient api, std::string account, std::shared_ptr<platform::CredentialStore> credentials);

    const ApiClient& api() const { return m_api; }
    const std::string& account() const { return m_account; }
    platform::CredentialStore& credentials() const { return *m_credentials; }

    // A copy of the token, or none. An operation reads it once at its start
    // and goes on with that copy.
    std::optional<std::string> token() const;

    // Whether the store has answered whether a token is kept, and the wait
    // for the read that may tell.
    bool token_known() const { return m_answer.known(); }
    AwaitedAnswer& token_answer() { return m_answer; }

    // For a call that needs to know whether a token is kept: waits for the
    // read that is due or under way, at most `limit`; with `user_asked` (a
    // user's request: a pairing, a sign-in), the store may first ask the
    // user to unlock it. Whether the token is known now.
    bool await_token(std::chrono::milliseconds limit, bool user_asked);

    // What the store answered: held unless the token is known by now. True
    // when it was taken.
    bool take_stored_token(std::optional<std::string> token);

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
    // Taken inside the token lock, never the other way round.
    AwaitedAnswer m_answer;
    // Orders the store's writes and deletions with the token in memory, so
    // that a deletion for an old token cannot land after a new one was stored.
    std::mutex m_store_mutex;
};

// The longest workstation token taken, in bytes. Tokens are short opaque
// texts; one far longer could not go out in a header anyway (servers and
// proxies refuse header sections past about 8 KiB).
inline constexpr std::size_t max_token_length = 4096;

// Why `token` cannot be sent unchanged as the X-Workstation-Token header
// (none when it can): it is empty, longer than max_token_length, or holds a
// byte that is not visible ASCII (0x21 to 0x7E). A blank would be stripped by
// a peer (or the whole header dropped when it is all blanks), and other
// control characters are not allowed in a header value.
std::optional<std::string_view> token_fault(std::string_view token);

// The token stored for the account, or none: a missing entry, and a stored
// token that cannot be sent (logged), read as no token. The store's error
// when it has not answered: not known yet, which is not "no token".
Result<std::optional<std::string>> read_stored_token(platform::CredentialStore& credentials, std::string_view account);

// Creates or replaces the account's entry with the token: nothing, or the
// store's error text.
Status save_stored_token(platform::CredentialStore& credentials, std::string_view account, std::string_view token);

// Removes the account's entry; a failure is ignored (the program's store
// notes the removal and makes it once the store answers).
void delete_stored_token(platform::CredentialStore& credentials, std::string_view account);

}  // namespace zelmar::workstation
