#pragma once

// A real Secret Service (gnome-keyring-daemon) on a bus of the test's own,
// with its keyrings in a folder that several daemons can use in turn, as one
// user's keyrings across logins: the first makes the "login" keyring, the
// next ones unlock it, all with the password "test". The daemon ends with
// its bus.

#include <filesystem>
#include <string>

namespace zelmar::testing {

class KeyringDaemon {
public:
    // Starts the daemon on the bus at `bus_address` with its keyrings under
    // `keyrings`, and waits until it owns its name. Throws
    // std::runtime_error when it does not come up.
    KeyringDaemon(const std::string& bus_address, const std::filesystem::path& keyrings);
};

}  // namespace zelmar::testing
