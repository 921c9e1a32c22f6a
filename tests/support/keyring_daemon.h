#pragma once

// A real Secret Service (gnome-keyring-daemon) on a bus of the test's own,
// with its keyrings in a folder that several daemons can use in turn, as one
// user's keyrings across logins: the first makes the "login" keyring, the
// next ones unlock it, all with the password "test", or leave it locked, as
// a start at login before the user has unlocked it. The daemon ends with this
// object (or with its bus).

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace zelmar::testing {

enum class KeyringStart {
    Unlocked,  // made or unlocked with the password
    Locked,    // the keyrings made earlier, locked; its unlock prompt needs a prompter
};

class KeyringDaemon {
public:
    // Starts the daemon on the bus at `bus_address` with its keyrings under
    // `keyrings`, and waits until it owns its name. Throws
    // std::runtime_error when it does not come up.
    KeyringDaemon(const std::string& bus_address, const std::filesystem::path& keyrings,
                  KeyringStart start = KeyringStart::Unlocked);
    // Ends the daemon and waits until its name is free.
    ~KeyringDaemon();
    KeyringDaemon(const KeyringDaemon&) = delete;
    KeyringDaemon& operator=(const KeyringDaemon&) = delete;

    // Another client unlocks the "login" collection with its password,
    // without a prompt (gnome-keyring's own call for that, on a session of
    // that client's), as the user's login does. Throws std::runtime_error
    // when the daemon refuses.
    void unlock_login() const;

    // The daemon's process (to freeze it, as a machine under pressure may).
    pid_t pid() const { return m_pid; }

private:
    std::string m_bus_address;
    pid_t m_pid = -1;
};

}  // namespace zelmar::testing
