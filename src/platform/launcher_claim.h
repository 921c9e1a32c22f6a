#pragma once

// The single-instance claim as the program's launcher makes it, before the
// program itself is loaded: it holds the listener and keeps the later starts
// that come before the program takes them over, in their order.

#include <memory>
#include <mutex>
#include <vector>

#include "platform/instance_claim.h"

namespace zelmar::platform {

class LauncherClaim final : public ClaimedInstance {
public:
    // The handler to claim the instance with; it must not outlive this claim.
    LaterStartHandler handler();
    // The listener of the claim, when this start is the first instance.
    void keep(std::unique_ptr<InstanceListener> listener);

    std::unique_ptr<InstanceListener> take_listener() override;
    void deliver_to(LaterStartHandler handler) override;

private:
    void received(InstanceStart later);

    std::mutex m_mutex;
    LaterStartHandler m_handler;
    std::vector<InstanceStart> m_waiting;
    std::unique_ptr<InstanceListener> m_listener;
};

}  // namespace zelmar::platform
