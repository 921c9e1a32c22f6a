#pragma once

// The user's store of secrets (on Linux the Secret Service): a map from a
// (service, account) pair to a secret text. The same pair finds the same secret
// again, across runs of the program.
//
// Every call blocks, possibly for a long time (the store may be started on
// demand, or ask the user to unlock it), so callers run them on the blocking
// pool, never on the main thread. Implementations are safe to call from several
// threads at once. Secrets never appear in logs or error texts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelmar::platform {

// The service name under which the program keeps all of its entries; the
// account tells them apart.
inline constexpr std::string_view credential_service = "be.zelmar.desktop";

// What a part that keeps a secret in the store says while the store has not
// yet told whether it is kept (a keyring whose unlock prompt is open, or
// declined): not known yet, to be asked again; never "absent".
inline constexpr std::string_view not_answered_yet_text = "the credential store has not answered yet";

// How long a page's call waits for a read of the store that is due or under
// way before it goes on with "not known yet".
inline constexpr std::chrono::seconds credential_answer_wait{3};

// The order of the writes to an entry: a write carries a mark greater than
// that of every write and removal asked for before it, so that a removal
// made late (a keyring that was locked, a run that ended first) takes only
// what was written before it was asked for. 0 is the mark of an entry
// written before marks existed: older than any.
using WriteMark = std::uint64_t;
inline constexpr WriteMark unmarked_write = 0;

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The secret of the entry; none when there is no such entry, an error when
    // the store cannot be reached or fails.
    virtual Result<std::optional<std::string>> get(std::string_view service, std::string_view account) = 0;

    // Creates the entry or replaces its secret.
    virtual Status set(std::string_view service, std::string_view account, std::string_view secret) = 0;

    // Removes the entry; an entry that does not exist is no failure.
    virtual Status remove(std::string_view service, std::string_view account) = 0;

    // The secret of the entry when it was written with a mark greater than
    // `after`, else none. A store that keeps no marks answers get().
    virtual Result<std::optional<std::string>> get_newer(std::string_view service, std::string_view account,
                                                         WriteMark after)
    {
        (void)after;
        return get(service, account);
    }

    // set(), the secret carrying `mark`. A store that keeps no marks sets.
    virtual Status set_marked(std::string_view service, std::string_view account, std::string_view secret,
                              WriteMark mark)
    {
        (void)mark;
        return set(service, account, secret);
    }

    // Removes what of the entry was written with a mark below `before`; a
    // later write stays. A store that keeps no marks removes the entry.
    virtual Status remove_older(std::string_view service, std::string_view account, WriteMark before)
    {
        (void)before;
        return remove(service, account);
    }

    // Makes sure that a secret can be written now, before the user's request
    // that needs it goes out (a pairing): the place the entries go to exists
    // and is unlocked, the user asked to create or unlock it where it must.
    // Blocks until the user answered; the error says why it cannot be.
    virtual Status prepare_write() { return ok(); }

    // Calls `answerable` whenever the store may now answer calls that it
    // could not answer before (the Secret Service came onto the bus, or
    // another process took it over; a locked collection was unlocked), so
    // that a caller waiting for it asks again at once. Registered once, on
    // the main thread, and called there (or on the thread that calls
    // user_asked). A store that is always there calls nothing.
    virtual void watch_availability(std::function<void()> answerable) { (void)answerable; }

    // The user asked for something that needs a secret (a pairing, a page's
    // sign-in). A locked store asks the user to unlock it once for all the
    // calls that meet it (a prompt is the user's: the calls wait for it as
    // long as it is open, or until the store is unlocked by other means);
    // after the user declined, its calls answer "locked" without asking
    // again, until the collection is unlocked by other means, the service
    // comes back, or this is called. Any thread; never blocks.
    virtual void user_asked() {}
};

// The user's Secret Service (defined in linux/credential_store_linux.cpp).
std::unique_ptr<CredentialStore> make_credential_store();

}  // namespace zelmar::platform
