#pragma once

// A credential store whose removals last. The Secret Service cannot delete an
// entry while its keyring is locked, nor answer at all while it is away; yet
// an entry that a sign-out, an unpairing or a revocation removes must never
// come back, not even at the next start. So a removal is noted at once in a
// small file of the program's own (the service and the account of each entry,
// never a secret), the entry reads as absent from then on, and it is deleted
// from the store in the background as soon as the store answers: at once,
// again whenever the store says it may answer now (watch_availability,
// user_asked), on a back-off between those, and at the next start for what
// an earlier run could not delete. A secret set for the entry afterwards
// replaces it, and the note goes once the store has taken it.
//
// remove() never waits for the store, so a caller may hold its own lock
// across it.

#include <filesystem>
#include <memory>

#include "base/clock.h"
#include "platform/credential_store.h"

namespace zelmar::platform {

// The waits between attempts at the removals the store has not made.
inline constexpr std::chrono::seconds first_removal_wait{2};
inline constexpr std::chrono::seconds longest_removal_wait{300};

// `ledger` is the file of the removals still to make (its folder is made when
// missing, mode 0700); what it holds is made again from the start. A ledger
// that cannot be read or written is logged, and the removals of this run are
// still made.
std::shared_ptr<CredentialStore> make_lasting_removals_store(std::shared_ptr<CredentialStore> store,
                                                             std::filesystem::path ledger, Clock& clock = real_clock());

// The ledger's name in the product folder.
inline constexpr std::string_view credential_removals_file = "credential-removals.json";

}  // namespace zelmar::platform
