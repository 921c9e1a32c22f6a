#pragma once

// Listens on the private session bus of the test run (dbus-run-session) for
// the com.canonical.Unity.LauncherEntry "Update" signals that anybody
// broadcasts, as a dock does, on a connection and a thread of its own.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "framework/gtk/service_thread.h"

namespace zelmar::testing {

class LauncherSignals {
public:
    struct Update {
        std::string object_path;
        std::string app_uri;
        std::optional<std::int64_t> count;
        std::optional<bool> count_visible;
    };

    // Listening once it returns; throws std::runtime_error without a bus.
    LauncherSignals();
    ~LauncherSignals();
    LauncherSignals(const LauncherSignals&) = delete;
    LauncherSignals& operator=(const LauncherSignals&) = delete;

    std::vector<Update> updates();
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    static void on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Update> m_updates;
    framework::gtk::ServiceThread m_thread{"launcher-signals"};
    GDBusConnection* m_bus = nullptr;
    guint m_subscription = 0;
};

}  // namespace zelmar::testing
