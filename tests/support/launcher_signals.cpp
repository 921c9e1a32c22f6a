/*
 * Subscribes on the session bus to every LauncherEntry Update signal, from any sender and on any
 * object path, and keeps each one as an Update in the order it came. The connection, the
 * subscription and the callback all live on the service thread: the constructor and destructor do
 * their bus work there through m_thread.run, and the constructor checks the failure text once run
 * has returned. Readers on other threads take m_mutex to copy the list or to wait on m_changed,
 * which each signal notifies.
 */
#include "support/launcher_signals.h"

#include <stdexcept>

#include "support/fake_desktop_bus.h"

namespace zelmar::testing {

LauncherSignals::LauncherSignals()
{
    std::string failure;
    m_thread.run([&] {
        m_bus = connect_to_session_bus(failure);
        if (!m_bus)
            return;
        // Null sender, object path and arg0 match every Update. on_signal gets this object as its
        // data, so the subscription must be gone before the object is, which the destructor sees
        // to.
        m_subscription = g_dbus_connection_signal_subscribe(m_bus, nullptr, "com.canonical.Unity.LauncherEntry",
                                                            "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                            on_signal, this, nullptr);
        // The match rule is in place once a call after it has come back.
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        // When GetId fails, the error text is turned into the exception below.
        if (!reply) {
            // The message is copied into the string before g_clear_error frees it.
            failure = error ? error->message : "the bus did not answer";
            g_clear_error(&error);
            return;
        }
        g_variant_unref(reply);
    });
    if (!failure.empty())
        throw std::runtime_error("launcher signals: " + failure);
}

LauncherSignals::~LauncherSignals()
{
    m_thread.run([&] {
        if (!m_bus)
            return;
        if (m_subscription)
            g_dbus_connection_signal_unsubscribe(m_bus, m_subscription);
        // The subscription is removed before the connection is closed and dropped, all on the
        // thread that delivers the signals.
        g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
        g_object_unref(m_bus);
    });
}

std::vector<LauncherSignals::Update> LauncherSignals::updates()
{
    std::lock_guard lock(m_mutex);
    return m_updates;
}

bool LauncherSignals::wait_for(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    // The predicate is checked first, so updates already stored count: with three stored and count
    // 2 it returns true at once, and it returns false only when the timeout passes with fewer.
    return m_changed.wait_for(lock, timeout, [&] { return m_updates.size() >= count; });
}

void LauncherSignals::on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                                GVariant* parameters, gpointer data)
{
    auto* self = static_cast<LauncherSignals*>(data);
    Update update{.object_path = path};
    // A signal of another shape is still recorded, with only its object path, and wait_for counts
    // it.
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv})"))) {
        const gchar* uri = nullptr;
        GVariant* properties = nullptr;
        // &s borrows the URI from parameters and it is copied into app_uri; @a{sv} gives a new
        // reference to properties, dropped below.
        g_variant_get(parameters, "(&s@a{sv})", &uri, &properties);
        update.app_uri = uri;
        gint64 count = 0;
        gboolean visible = FALSE;
        // count is read only as an int64 and count-visible only as a boolean; a key that is
        // missing or of another type leaves its optional empty.
        if (g_variant_lookup(properties, "count", "x", &count))
            update.count = count;
        if (g_variant_lookup(properties, "count-visible", "b", &visible))
            update.count_visible = visible;
        g_variant_unref(properties);
    }
    std::lock_guard lock(self->m_mutex);
    self->m_updates.push_back(std::move(update));
    // Notifying while the lock is held wakes every wait_for to check the new size.
    self->m_changed.notify_all();
}

}  // namespace zelmar::testing
