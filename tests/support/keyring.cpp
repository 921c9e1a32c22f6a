#include "support/keyring.h"

#include <stdexcept>

#include <fmt/format.h>

#include "support/command.h"

namespace zelmar::testing {

std::optional<std::string> keyring_secret(std::string_view service, std::string_view account)
{
    std::string failure;
    auto outcome =
        run_command({"secret-tool", "lookup", "service", std::string(service), "account", std::string(account)}, failure);
    if (!outcome)
        throw std::runtime_error(failure);
    // Found: the secret as it is (secret-tool adds a line end on a terminal only).
    // Not found: status 1 and nothing said; any message is a failed lookup.
    if (outcome->status == 0)
        return outcome->output;
    if (outcome->status == 1 && outcome->output.empty())
        return std::nullopt;
    throw std::runtime_error(fmt::format("secret-tool lookup failed: {}", outcome->output));
}

}  // namespace zelmar::testing
