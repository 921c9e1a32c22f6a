#pragma once

// A D-Bus session bus of its own (dbus-daemon), for a test whose peers must
// not meet the ones of the test run's session: the program is given its
// address in DBUS_SESSION_BUS_ADDRESS. The daemon ends with this object.

#include <sys/types.h>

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
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return m_address; }

private:
    pid_t m_pid = -1;
    std::string m_address;
    std::unique_ptr<TempFolder> m_config;
};

}  // namespace zelmar::testing
