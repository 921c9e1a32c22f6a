/*
 * Fake desktop D-Bus services for tests. FakeBusService uses its ServiceThread to connect,
 * register a first object from an introspection text and take a well-known name, and throws from
 * its constructor if any step fails. on_call either holds a method call unanswered or passes it to
 * the virtual call_object and call, turning a thrown BusError into an error reply; property reads
 * go through property. The derived fakes record what they receive under the shared m_mutex and
 * wake waiters through m_changed, so tests can wait for a number of events. leave_bus undoes the
 * registrations and releases the name.
 */
#include "support/fake_desktop_bus.h"

#include <stdexcept>

namespace zelmar::testing {

namespace {

// The Notify signature here must match the format FakeNotificationServer::call parses,
// (susssasa{sv}i).
constexpr const char* notifications_xml = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)XML";

constexpr const char* file_manager_xml = R"XML(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)XML";

// The three properties declared here are the names FakeStatusNotifierWatcher::property answers.
constexpr const char* watcher_xml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

// The value-initialised table leaves every other handler null, set_property among them.
const GDBusInterfaceVTable vtable_of(GDBusInterfaceMethodCallFunc call, GDBusInterfaceGetPropertyFunc get_property)
{
    GDBusInterfaceVTable vtable{};
    vtable.method_call = call;
    vtable.get_property = get_property;
    return vtable;
}

}  // namespace

GDBusConnection* connect_to_bus(const std::string& address, std::string& failure)
{
    GError* error = nullptr;
    GDBusConnection* bus = nullptr;
    // An empty address means the session bus, whose address GIO looks up; a given address is
    // duplicated, so both branches leave one string for g_free.
    gchar* found = address.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error)
                                   : g_strdup(address.c_str());
    // MESSAGE_BUS_CONNECTION makes the connection register with the bus daemon and receive a
    // unique name, which RequestName and signals need.
    if (found)
        bus = g_dbus_connection_new_for_address_sync(
            found,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    g_free(found);
    // The GError's text is used when there is one; otherwise, as when no address was found, the
    // fixed text is.
    if (!bus)
        failure = error ? error->message : "no session bus";
    g_clear_error(&error);
    return bus;
}

FakeBusService::FakeBusService(const char* name, const char* path, const char* introspection, std::string bus_address)
    : m_name(name), m_path(path)
{
    std::string failure;
    // Connection, registration and the name request all go through m_thread, so the connection is
    // made on the service thread, in whose context its calls are then dispatched.
    m_thread.run([&] {
        m_bus = connect_to_bus(bus_address, failure);
        if (!m_bus)
            return;
        // The object is registered before the name is requested, so a client that sees the name
        // can call it at once.
        add_object(path, introspection);
        GError* error = nullptr;
        GVariant* owned = g_dbus_connection_call_sync(m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", m_name.c_str(), 4u /* DO_NOT_QUEUE */),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        guint32 reply = 0;
        if (owned) {
            g_variant_get(owned, "(u)", &reply);
            g_variant_unref(owned);
        }
        // Fails when nothing was registered (bad introspection or failed registration) or the
        // reply is not primary owner; with DO_NOT_QUEUE, a taken name is refused rather than
        // queued.
        if (m_registrations.empty() || reply != 1 /* PRIMARY_OWNER */)
            failure = error ? error->message : "the name is taken";
        g_clear_error(&error);
    });
    if (!failure.empty())
        throw std::runtime_error("fake " + m_name + ": " + failure);
}

FakeBusService::~FakeBusService()
{
    // leave_bus runs here even after a derived destructor called it; the second run finds m_held
    // empty and m_bus null and does nothing. The node infos are freed last, after the
    // registrations that use them are gone.
    leave_bus();
    m_thread.run([&] {
        for (auto* node : m_nodes)
            g_dbus_node_info_unref(node);
    });
}

void FakeBusService::leave_bus()
{
    m_thread.run([&] {
        // Held invocations are released without any reply.
        for (auto* invocation : m_held)
            g_object_unref(invocation);
        m_held.clear();
        if (m_bus) {
            for (guint registration : m_registrations)
                g_dbus_connection_unregister_object(m_bus, registration);
            m_registrations.clear();
            // ReleaseName is sent with errors ignored, then the connection is closed and dropped;
            // m_bus is nulled so emit_at and a later leave_bus see no bus.
            g_dbus_connection_call_sync(m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "ReleaseName", g_variant_new("(s)", m_name.c_str()), nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
            g_object_unref(m_bus);
            m_bus = nullptr;
        }
    });
}

void FakeBusService::add_object(const char* path, const char* introspection)
{
    m_thread.run([&] {
        // A text that does not parse adds nothing, which the constructor reports as a failure for
        // the first object.
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
        if (!node)
            return;
        m_nodes.push_back(node);
        // One static table serves every instance; the `this` passed as user data to
        // register_object tells instances apart.
        static const GDBusInterfaceVTable vtable = vtable_of(on_call, on_get_property);
        // Only the node's first interface is registered; a zero id means failure and is not kept.
        if (guint registration =
                g_dbus_connection_register_object(m_bus, path, node->interfaces[0], &vtable, this, nullptr, nullptr))
            m_registrations.push_back(registration);
    });
}

void FakeBusService::hold_calls(bool on)
{
    std::lock_guard lock(m_mutex);
    // on_call reads the flag under the same mutex, so a change applies to the next call that
    // arrives.
    m_hold = on;
}

bool FakeBusService::wait_held(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    // Counts calls held and not yet released; a count of 0 returns at once.
    return m_changed.wait_for(lock, timeout, [&] { return m_held.size() >= count; });
}

GVariant* FakeBusService::call_object(const std::string&, const std::string&, const std::string& method,
                                      GVariant* parameters)
{
    // Path and interface are dropped, so every object of the service shares one call().
    return call(method, parameters);
}

void FakeBusService::on_call(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
                             const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
{
    auto* self = static_cast<FakeBusService*>(data);
    {
        std::lock_guard lock(self->m_mutex);
        // A held call keeps its own reference to the invocation, so it stays valid, unanswered,
        // until leave_bus drops it.
        if (self->m_hold) {
            self->m_held.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
            self->m_changed.notify_all();
            return;
        }
    }
    // m_mutex is released before this point because the derived call() methods lock it themselves,
    // and one thread cannot lock a std::mutex twice.
    try {
        GVariant* reply = self->call_object(path, interface, method, parameters);
        // A null reply is sent as an empty tuple, the answer for methods without out arguments.
        g_dbus_method_invocation_return_value(invocation, reply);
    } catch (const BusError& error) {
        // A thrown BusError becomes an error reply carrying its name and message; other exceptions
        // are not caught here.
        g_dbus_method_invocation_return_dbus_error(invocation, error.name.c_str(), error.message.c_str());
    }
}

GVariant* FakeBusService::property(const std::string&)
{
    // With no properties by default, every read ends in on_get_property's error.
    return nullptr;
}

GVariant* FakeBusService::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                          GError** error, gpointer data)
{
    GVariant* value = static_cast<FakeBusService*>(data)->property(name);
    // A null value becomes an InvalidArgs error naming the property.
    if (!value)
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s", name);
    return value;
}

void FakeBusService::emit(const char* interface, const char* signal, GVariant* parameters)
{
    // Signals sent this way come from the first object's path.
    emit_at(m_path.c_str(), interface, signal, parameters);
}

void FakeBusService::emit_at(const char* path, const char* interface, const char* signal, GVariant* parameters)
{
    m_thread.run([&] {
        // After leave_bus there is no connection, so the parameters, usually a floating
        // g_variant_new result, are sunk and released rather than leaked.
        if (!m_bus) {
            g_variant_unref(g_variant_ref_sink(parameters));
            return;
        }
        // A null destination broadcasts the signal, and the flush writes queued messages out
        // before the lambda ends.
        g_dbus_connection_emit_signal(m_bus, nullptr, path, interface, signal, parameters, nullptr);
        g_dbus_connection_flush_sync(m_bus, nullptr, nullptr);
    });
}

// --- notifications

FakeNotificationServer::FakeNotificationServer(std::vector<std::string> capabilities)
    : FakeBusService("org.freedesktop.Notifications", "/org/freedesktop/Notifications", notifications_xml),
      m_capabilities(std::move(capabilities))
{
}

FakeNotificationServer::~FakeNotificationServer() = default;

void FakeNotificationServer::set_capabilities(std::vector<std::string> capabilities)
{
    std::lock_guard lock(m_mutex);
    m_capabilities = std::move(capabilities);
}

std::vector<FakeNotificationServer::Notification> FakeNotificationServer::notifications()
{
    std::lock_guard lock(m_mutex);
    return m_notifications;
}

bool FakeNotificationServer::wait_for(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_notifications.size() >= count; });
}

void FakeNotificationServer::invoke(std::uint32_t id, const std::string& action)
{
    // There is no check that the id was issued: the signal carries whatever id and action the test
    // gives.
    emit("org.freedesktop.Notifications", "ActionInvoked", g_variant_new("(us)", id, action.c_str()));
}

GVariant* FakeNotificationServer::call(const std::string& method, GVariant* parameters)
{
    // The lock is held for the whole call, so capabilities, ids and the record change together.
    std::lock_guard lock(m_mutex);
    if (method == "GetCapabilities") {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
        for (const auto& cap : m_capabilities)
            g_variant_builder_add(&builder, "s", cap.c_str());
        // The builder is consumed by the (as) tuple that becomes the reply.
        return g_variant_new("(as)", &builder);
    }
    if (method == "GetServerInformation")
        return g_variant_new("(ssss)", "fake", "zelmar tests", "1.0", "1.2");
    if (method == "Notify") {
        const gchar *app_name, *icon, *summary, *body;
        guint32 replaces_id;
        GVariantIter* actions;
        GVariant* hints;
        gint32 timeout;
        // Strings read with &s are borrowed from parameters, so they are copied into the
        // Notification below; the as iterator and the @a{sv} hints are new references and are
        // freed after use.
        g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app_name, &replaces_id, &icon, &summary, &body, &actions,
                      &hints, &timeout);
        // Every Notify gets a fresh id even when replaces_id is set: the first call gets 1, and a
        // second call replacing 1 still gets 2.
        Notification notification{m_next_id++, app_name, replaces_id, summary, body, {}};
        const gchar* action;
        while (g_variant_iter_next(actions, "&s", &action))
            notification.actions.emplace_back(action);
        g_variant_iter_free(actions);
        g_variant_unref(hints);
        m_notifications.push_back(notification);
        m_changed.notify_all();
        return g_variant_new("(u)", notification.id);
    }
    // CloseNotification and any other method get an empty reply and leave no record.
    return nullptr;
}

// --- file manager

FakeFileManager::FakeFileManager()
    : FakeBusService("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", file_manager_xml)
{
}

FakeFileManager::~FakeFileManager() = default;

std::vector<std::vector<std::string>> FakeFileManager::shown()
{
    std::lock_guard lock(m_mutex);
    return m_shown;
}

GVariant* FakeFileManager::call(const std::string& method, GVariant* parameters)
{
    if (method == "ShowItems") {
        GVariantIter* uris;
        const gchar* startup;
        g_variant_get(parameters, "(as&s)", &uris, &startup);
        std::vector<std::string> items;
        const gchar* uri;
        while (g_variant_iter_next(uris, "&s", &uri))
            items.emplace_back(uri);
        g_variant_iter_free(uris);
        // The arguments are read without the lock, which is taken only to append.
        std::lock_guard lock(m_mutex);
        m_shown.push_back(std::move(items));
    }
    // ShowFolders and any other method get an empty reply and are not recorded.
    return nullptr;
}

// --- the tray's watcher

FakeStatusNotifierWatcher::FakeStatusNotifierWatcher()
    : FakeBusService("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", watcher_xml)
{
}

FakeStatusNotifierWatcher::~FakeStatusNotifierWatcher() = default;

std::vector<std::string> FakeStatusNotifierWatcher::registered()
{
    std::lock_guard lock(m_mutex);
    return m_registered;
}

bool FakeStatusNotifierWatcher::wait_for(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_registered.size() >= count; });
}

GVariant* FakeStatusNotifierWatcher::call(const std::string& method, GVariant* parameters)
{
    if (method != "RegisterStatusNotifierItem")
        return nullptr;
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // Copied, because the borrowed string lives only as long as parameters.
    std::string name = service;
    {
        std::lock_guard lock(m_mutex);
        // A service that registers twice is recorded twice.
        m_registered.push_back(name);
        m_changed.notify_all();
    }
    // The signal is emitted after the lock is released and announces the new item.
    emit("org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered", g_variant_new("(s)", name.c_str()));
    return nullptr;
}

GVariant* FakeStatusNotifierWatcher::property(const std::string& name)
{
    // Always reports a host as registered and protocol version 0.
    if (name == "IsStatusNotifierHostRegistered")
        return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion")
        return g_variant_new_int32(0);
    // Any other name gives null, which on_get_property turns into an error.
    if (name != "RegisteredStatusNotifierItems")
        return nullptr;
    // The pointers borrow from m_registered, so the array is built under the lock;
    // g_variant_new_strv copies the strings.
    std::lock_guard lock(m_mutex);
    std::vector<const gchar*> names;
    for (const auto& item : m_registered)
        names.push_back(item.c_str());
    return g_variant_new_strv(names.data(), static_cast<gssize>(names.size()));
}

}  // namespace zelmar::testing
