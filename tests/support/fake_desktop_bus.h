#pragma once

// Desktop services played on the private session bus of the test run
// (dbus-run-session), or on a bus of their own (PrivateBus): a notification
// server, a file manager and the tray's StatusNotifierWatcher. Each owns its
// well-known name from construction to destruction and answers on a thread of
// its own.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "framework/gtk/service_thread.h"

namespace zelmar::testing {

// A connection of its own to the bus at `address` (the session bus when
// empty), made on the calling thread, so that its calls and signals are heard
// in that thread's default context; null, with the failure's text, when there
// is no bus.
GDBusConnection* connect_to_bus(const std::string& address, std::string& failure);
inline GDBusConnection* connect_to_session_bus(std::string& failure)
{
    return connect_to_bus({}, failure);
}

// Thrown by a call of a fake to answer with this D-Bus error.
struct BusError {
    std::string name;  // "org.freedesktop.DBus.Error.NotSupported"
    std::string message;
};

// D-Bus objects, the first at `path` with the one interface of
// `introspection`, registered under a well-known name on the bus at
// `bus_address` (the session bus when empty).
class FakeBusService {
public:
    FakeBusService(const char* name, const char* path, const char* introspection, std::string bus_address = {});
    virtual ~FakeBusService();
    FakeBusService(const FakeBusService&) = delete;
    FakeBusService& operator=(const FakeBusService&) = delete;

    // While on, calls are taken and never answered, as by a peer that hangs.
    void hold_calls(bool on);
    // Waits until count calls are held; false on time-out.
    bool wait_held(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));

protected:
    // On the service's thread; the return value is the reply (null for none),
    // a BusError thrown the error reply.
    virtual GVariant* call(const std::string& method, GVariant* parameters) = 0;
    // The same for any object of the service; goes to call() unless replaced.
    virtual GVariant* call_object(const std::string& path, const std::string& interface, const std::string& method,
                                  GVariant* parameters);
    // A property's value, on the service's thread; null for none.
    virtual GVariant* property(const std::string& name);
    // Another object, with the one interface of `introspection`.
    void add_object(const char* path, const char* introspection);
    void emit(const char* interface, const char* signal, GVariant* parameters);
    // Unregisters the objects and gives up the name, waiting for a call
    // under way. A class whose calls use its own members calls this first
    // in its destructor, so that no call reaches it half destroyed; the base
    // does it too. Once only.
    void leave_bus();
    // The same from another object of the service, at `path`.
    void emit_at(const char* path, const char* interface, const char* signal, GVariant* parameters);

    std::mutex m_mutex;
    std::condition_variable m_changed;

private:
    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                     GError** error, gpointer data);
    static void on_call(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);

    const std::string m_name;
    const std::string m_path;
    framework::gtk::ServiceThread m_thread{"fake-bus"};
    GDBusConnection* m_bus = nullptr;
    std::vector<GDBusNodeInfo*> m_nodes;
    std::vector<guint> m_registrations;
    bool m_hold = false;
    std::vector<GDBusMethodInvocation*> m_held;  // service thread
};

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

// org.freedesktop.FileManager1
class FakeFileManager final : public FakeBusService {
public:
    FakeFileManager();
    ~FakeFileManager() override;
    // The uris of each ShowItems call, in order.
    std::vector<std::vector<std::string>> shown();

private:
    GVariant* call(const std::string& method, GVariant* parameters) override;
    std::vector<std::vector<std::string>> m_shown;
};

// org.kde.StatusNotifierWatcher: the desktop's register of tray icons.
class FakeStatusNotifierWatcher final : public FakeBusService {
public:
    FakeStatusNotifierWatcher();
    ~FakeStatusNotifierWatcher() override;

    // The services that registered, in order (a bus name each).
    std::vector<std::string> registered();
    // Waits until count services registered; false on time-out.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    GVariant* call(const std::string& method, GVariant* parameters) override;
    GVariant* property(const std::string& name) override;
    std::vector<std::string> m_registered;
};

}  // namespace zelmar::testing
