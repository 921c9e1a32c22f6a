#pragma once

// A Secret Service (org.freedesktop.secrets) whose keyring is locked and
// whose unlock prompt never answers, as on a desktop where the prompt waits
// for a user who is not there: every item that a search finds is locked,
// Unlock asks for a prompt, and the prompt, once shown, never completes. A
// client that waits for it waits for ever.

#include <chrono>
#include <cstddef>
#include <string>

#include "support/fake_desktop_bus.h"

namespace zelmar::testing {

class LockedSecretService final : public FakeBusService {
public:
    // On the bus at `bus_address` (the session bus when empty).
    explicit LockedSecretService(std::string bus_address = {});
    ~LockedSecretService() override;

    // Waits until a client has had the unlock prompt shown count times.
    bool wait_prompted(std::size_t count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    GVariant* call(const std::string& method, GVariant* parameters) override;
    GVariant* call_object(const std::string& path, const std::string& interface, const std::string& method,
                          GVariant* parameters) override;
    std::size_t m_prompts = 0;
};

}  // namespace zelmar::testing
