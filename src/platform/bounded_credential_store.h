#pragma once

// A credential store whose calls give up after a time limit. The Secret
// Service can keep a call waiting for as long as an unlock prompt stays
// unanswered, or while it is being started: a caller that must go on (the
// start of the program) wraps the store in this, and a call past the limit
// fails as a store that has not answered yet. That failure means "not known
// yet", never "no entry": callers ask again later.
//
// Each call runs on a thread of its own, which the store keeps until the call
// returns, so a call that waits costs one thread, never the caller. At most
// one lookup per (service, account) is outstanding: a lookup made while an
// earlier one still waits for the store waits for that same answer instead
// of asking again. The wrapped store stays alive while a call is pending.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/credential_store.h"

namespace zelmar::platform {

// Calls past the limit fail with "the credential store did not answer within
// {} s" (the limit in whole seconds, at least 1). `answered_late`, when
// given, is called (on the call's thread) when a lookup whose caller gave up
// on it has its answer after all: the store answers now.
std::shared_ptr<CredentialStore> make_bounded_credential_store(std::shared_ptr<CredentialStore> store,
                                                               std::chrono::milliseconds limit,
                                                               std::function<void()> answered_late = {});

// What a part that holds a credential says while the store has not yet told
// whether it is stored (a keyring whose unlock prompt is open): not known
// yet, to be asked again.
inline constexpr std::string_view not_answered_yet_text = "the credential store has not answered yet";

// The limit the program uses for calls made while it starts.
inline constexpr std::chrono::seconds start_credential_limit{3};

}  // namespace zelmar::platform
