#pragma once

// The session's Secret Service as another program sees it, through
// secret-tool: for tests that check what the program under test keeps there.
// Run inside a session with an unlocked keyring (keyring_session.sh).

#include <optional>
#include <string>
#include <string_view>

namespace zelmar::testing {

// The secret stored for (service, account), or none when there is no such
// item. Throws std::runtime_error when the lookup itself fails (no secret-tool,
// no Secret Service), so that a broken session never reads as "no item".
std::optional<std::string> keyring_secret(std::string_view service, std::string_view account);

}  // namespace zelmar::testing
