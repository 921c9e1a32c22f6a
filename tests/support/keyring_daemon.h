#pragma once

// A real Secret Service (gnome-keyring-daemon) on a bus of the test's own,
// with its keyrings in a folder that several daemons can use in turn, as one
// user's keyrings across logins: the first makes the "login" keyring, the
// next ones unlock it, all with the password "test", or leave it locked, as
// a start at login before the user has unlocked it. The daemon ends with this
// object (or with its bus).
//
// The test's own looks and changes (another client's: the user's login, a
// keyring manager) go through connections of their own, each closed after
// its call, so that they leave no session of theirs in the daemon.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zelmar::testing {

enum class KeyringStart {
    Unlocked,  // made or unlocked with the password
    Locked,    // the keyrings made earlier, locked; its unlock prompt needs a prompter
    // A new account's first login: no keyring at all (the folder holds
    // none), and so no default collection.
    NoKeyring,
};

// The login keyring's collection.
inline constexpr const char* login_collection = "/org/freedesktop/secrets/collection/login";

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
    // when the daemon refuses, as do the calls below.
    void unlock_login() const { unlock(login_collection); }
    void unlock(const std::string& collection, const std::string& password = "test") const;
    // Another client locks the collection (no prompt).
    void lock(const std::string& collection) const;

    // A keyring made by another client (as a keyring manager makes one),
    // unlocked, without a prompt; its collection's path.
    std::string create_collection(const std::string& label, const std::string& password = "test") const;

    // Another client's item in `collection`, which must be unlocked; its path.
    std::string add_item(const std::string& collection, const std::map<std::string, std::string>& attributes,
                         const std::string& secret) const;
    // The items of `collection` with these attributes, whatever their
    // schema; the collection must be unlocked.
    std::vector<std::string> items(const std::string& collection,
                                   const std::map<std::string, std::string>& attributes) const;
    // The attributes of an item of an unlocked collection.
    std::map<std::string, std::string> attributes(const std::string& item) const;

    // The sessions open in the daemon (every client's).
    std::size_t sessions() const;

    // Whether the daemon still owns the Secret Service's name.
    bool on_bus() const;

    // The daemon's process (to freeze it, as a machine under pressure may).
    pid_t pid() const { return m_pid; }

private:
    std::string m_bus_address;
    pid_t m_pid = -1;
};

}  // namespace zelmar::testing
