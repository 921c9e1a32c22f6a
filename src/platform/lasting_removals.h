#pragma once

// A credential store whose removals last. The Secret Service cannot delete an
// entry while its keyring is locked, nor answer at all while it is away; yet
// an entry that a sign-out, an unpairing or a revocation removes must never
// come back, not even at the next start. So a removal is noted at once in a
// small file of the program's own (the service and the account of each entry
// with the removal's mark, never a secret), and it is made in the background
// as soon as the store answers: at once, again whenever the store says it may
// answer now (watch_availability, user_asked), on a back-off between those,
// and at the next start for what an earlier run could not make.
//
// Marks keep a removal from taking a later secret. Every write through this
// store carries a mark (credential_store.h), every removal is noted with one,
// and the marks of a run rise above the wall clock's microseconds, the last
// mark given and the greatest mark in the ledger. A removal takes only what
// was written before its mark, and while it is noted the entry reads as what
// was written after it (none until then). A write that the store took takes
// the entry's earlier note away. So a note that outlives the write that
// followed it (the ledger could not be rewritten, the program was killed in
// between) still never touches that write, in this run or the next. This
// leans on the store's marks: behind a store that keeps none, a noted entry
// reads as the store holds it until the removal is made.
//
// The ledger is small, and it is read whole or set aside: a ledger that is
// far larger than the program's few entries, or that cannot be read or
// parsed, is renamed beside it ("<name>.damaged-<time>", logged with the
// reason) and the next ledger starts with only the rows read before the fault.
// Rows that do not read are skipped (logged once). A row without a mark, as an
// earlier version wrote it, stands for a removal noted at the start that reads
// it: it takes everything written before and nothing written since.
//
// remove() never waits for the store, so a caller may hold its own lock
// across it; nor does a write wait for a removal under way.

#include <filesystem>
#include <memory>

#include "base/clock.h"
#include "platform/credential_store.h"

namespace zelmar::platform {

// The waits between attempts at the removals the store has not made.
inline constexpr std::chrono::seconds first_removal_wait{2};
inline constexpr std::chrono::seconds longest_removal_wait{300};

// The ledger's limits: beyond them it is none that the program wrote.
inline constexpr std::size_t ledger_most_bytes = 64 * 1024;
inline constexpr std::size_t ledger_most_rows = 1000;

// `ledger` is the file of the removals still to make (its folder is made when
// missing, mode 0700); what it holds is made again from the start. A ledger
// that cannot be written is logged, and the removals of this run are still
// made.
std::shared_ptr<CredentialStore> make_lasting_removals_store(std::shared_ptr<CredentialStore> store,
                                                             std::filesystem::path ledger, Clock& clock = real_clock());

// The ledger's name in the product folder.
inline constexpr std::string_view credential_removals_file = "credential-removals.json";

}  // namespace zelmar::platform
