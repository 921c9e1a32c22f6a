#pragma once

// A D-Bus session bus of its own (dbus-daemon), for a test whose peers must
// not meet the ones of the test run's session: the program is given its
// address in DBUS_SESSION_BUS_ADDRESS. The daemon ends with this object.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

namespace zelmar::testing {

class TempFolder;

// Whether a call to a name nobody owns starts the system's service for it
// (D-Bus activation), as on a desktop, or fails at once: a test that hands a
// name from one peer to another must not have the system's own service
// (a keyring daemon in the real home) step in between.
enum class Activation { Standard, None };

class PrivateBus {
public:
    // Throws std::runtime_error when the daemon does not come up.
    explicit PrivateBus(Activation activation = Activation::Standard);
    // A bus that starts on demand only the services that the D-Bus service
    // files in `services` describe.
    explicit PrivateBus(const std::filesystem::path& services);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return m_address; }

private:
    // A bus with the rules of our own, and `services` (none when empty).
    void start_configured(const std::filesystem::path& services);
    // `configuration`: the daemon's argument that names its rules.
    void start(const std::string& configuration);

    pid_t m_pid = -1;
    std::string m_address;
    std::unique_ptr<TempFolder> m_config;
};

}  // namespace zelmar::testing
