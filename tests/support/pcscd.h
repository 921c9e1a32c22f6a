#pragma once

// The machine's one pcscd, which scripts/test.sh starts when it is not
// running; tests that use it or the vpcd ports take the CTest resource lock
// "pcscd".

#include <chrono>
#include <string>

namespace zelmar::testing {

// Where pcscd listens; a program reaches it when PCSCLITE_CSOCK_NAME names
// this socket (or is not set).
inline constexpr const char* pcscd_socket = "/run/pcscd/pcscd.comm";

// Whether pcscd answers on its socket, waiting up to `timeout` for it.
bool wait_for_pcscd(std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The text a test fails with when pcscd is not there.
std::string pcscd_missing();

// Ends the running pcscd (the one in its pid file) and waits until it is
// gone; false when there was none or it did not end.
bool stop_pcscd();

// Starts pcscd again, in the foreground of a process of its own that
// outlives the test (scripts/test.sh ends it with the rest), and waits until
// it answers; false when it did not come.
bool start_pcscd();

}  // namespace zelmar::testing
