#pragma once

// A D-Bus session bus of its own (dbus-daemon), for a test whose peers must
// not meet the ones of the test run's session: the program is given its
// address in DBUS_SESSION_BUS_ADDRESS. The daemon ends with this object.

#include <sys/types.h>

#include <string>

namespace zelmar::testing {

class PrivateBus {
public:
    // Throws std::runtime_error when the daemon does not come up.
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return m_address; }

private:
    pid_t m_pid = -1;
    std::string m_address;
};

}  // namespace zelmar::testing
