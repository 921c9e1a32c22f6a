#pragma once

// Desktop services played on the private session bus of the test run
// (dbus-run-session): a notification server (the file manager and the base of
// every fake are in support/bus_service.h). Each owns its well-known name
// from construction to destruction and answers on a thread of its own.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "support/bus_service.h"

namespace zelmar::testing {

// org.freedesktop.Notifications
class FakeNotificationServer final : public FakeBusService {
public:
    struct Notification {
        std::uint32_t id = 0;
        std::string app_name;
        std::uint32_t replaces_id = 0;
        std::string summary;
        std::string body;
        std::vector<std::string> actions;  // key, label, key, label, ...
    };

    explicit FakeNotificationServer(std::vector<std::string> capabilities);
    ~FakeNotificationServer() override;

    void set_capabilities(std::vector<std::string> capabilities);
    std::vector<Notification> notifications();
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The user clicks (action "default") or picks an action of a notification.
    void invoke(std::uint32_t id, const std::string& action);

private:
    GVariant* call(const std::string& method, GVariant* parameters) override;

    std::vector<std::string> m_capabilities;
    std::vector<Notification> m_notifications;
    std::uint32_t m_next_id = 1;
};

}  // namespace zelmar::testing
