#include "platform/linux/secret_service_watch.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gio/gio.h>

#include "platform/linux/secret_service_bus.h"

namespace zelmar::platform::secret_service {

class ServiceWatch::Listener {
public:
    explicit Listener(Events events) : m_events(std::move(events)), m_reads(g_cancellable_new()) {}
    ~Listener() { g_object_unref(m_reads); }

    // On the watch's thread, before its loop runs.
    void start()
    {
        m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!m_bus)
            return;
        m_name_watch = g_bus_watch_name_on_connection(m_bus, bus_name, G_BUS_NAME_WATCHER_FLAGS_NONE, on_appeared,
                                                      on_vanished, this, nullptr);
        // gnome-keyring tells an unlock as a change of the collection on the
        // service object; other services as the collection's Locked property.
        m_collection_signal = g_dbus_connection_signal_subscribe(
            m_bus, bus_name, service_interface, "CollectionChanged", service_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            on_collection_changed, this, nullptr);
        m_properties_signal = g_dbus_connection_signal_subscribe(
            m_bus, bus_name, properties_interface, "PropertiesChanged", nullptr, collection_interface,
            G_DBUS_SIGNAL_FLAGS_NONE, on_properties_changed, this, nullptr);
    }

    // On the watch's thread, once its loop has ended: nothing is called after.
    void stop()
    {
        if (!m_bus)
            return;
        g_bus_unwatch_name(m_name_watch);
        g_dbus_connection_signal_unsubscribe(m_bus, m_collection_signal);
        g_dbus_connection_signal_unsubscribe(m_bus, m_properties_signal);
        g_cancellable_cancel(m_reads);
        GMainContext* context = g_main_context_get_thread_default();
        while (m_reads_pending > 0)
            g_main_context_iteration(context, TRUE);
        g_object_unref(m_bus);
        m_bus = nullptr;
    }

private:
    // One property read, answered on the watch's thread.
    struct Read {
        Listener* listener;
        unsigned generation;
        std::string path;
        void (Listener::*done)(const std::string& path, GVariant* value);
    };

    static void on_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data)
    {
        auto* self = static_cast<Listener*>(data);
        // The first report of a service already there changes nothing.
        const bool arrived = self->m_owned.has_value();
        self->m_owned = true;
        self->m_owner = owner;
        self->new_owner();
        self->read(service_path, service_interface, "Collections", &Listener::on_collections);
        if (arrived)
            self->m_events.answerable();
    }

    static void on_vanished(GDBusConnection*, const gchar*, gpointer data)
    {
        auto* self = static_cast<Listener*>(data);
        const bool departed = self->m_owned.value_or(false);
        self->m_owned = false;
        self->m_owner.clear();
        self->new_owner();
        if (departed)
            self->m_events.departed();
    }

    static void on_collection_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                      GVariant* parameters, gpointer data)
    {
        auto* self = static_cast<Listener*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(o)")))
            return;
        const gchar* collection = nullptr;
        g_variant_get(parameters, "(&o)", &collection);
        self->read(collection, collection_interface, "Locked", &Listener::on_locked);
    }

    static void on_properties_changed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                                      GVariant* parameters, gpointer data)
    {
        auto* self = static_cast<Listener*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)")))
            return;
        GVariant* changed = g_variant_get_child_value(parameters, 1);
        GVariant* locked = g_variant_lookup_value(changed, "Locked", G_VARIANT_TYPE_BOOLEAN);
        g_variant_unref(changed);
        if (locked) {
            self->on_locked(path, locked);
            g_variant_unref(locked);
            return;
        }
        GVariant* invalidated = g_variant_get_child_value(parameters, 2);
        gsize count = 0;
        const gchar** names = g_variant_get_strv(invalidated, &count);
        for (gsize i = 0; i < count; ++i) {
            if (std::string_view(names[i]) == "Locked")
                self->read(path, collection_interface, "Locked", &Listener::on_locked);
        }
        g_free(names);
        g_variant_unref(invalidated);
    }

    // The answers of an earlier owner are not this one's.
    void new_owner()
    {
        ++m_generation;
        m_locked.clear();
    }

    void read(const std::string& path, const char* interface, const char* name,
              void (Listener::*done)(const std::string& path, GVariant* value))
    {
        if (m_owner.empty())
            return;
        ++m_reads_pending;
        // To the owner seen, never to the well-known name: a read must not
        // start a service that has gone.
        g_dbus_connection_call(
            m_bus, m_owner.c_str(), path.c_str(), properties_interface, "Get", g_variant_new("(ss)", interface, name),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, m_reads,
            [](GObject* bus, GAsyncResult* result, gpointer data) {
                auto* read = static_cast<Read*>(data);
                Listener* self = read->listener;
                --self->m_reads_pending;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
                if (reply && read->generation == self->m_generation && !g_cancellable_is_cancelled(self->m_reads)) {
                    GVariant* value = nullptr;
                    g_variant_get(reply, "(v)", &value);
                    (self->*read->done)(read->path, value);
                    g_variant_unref(value);
                }
                if (reply)
                    g_variant_unref(reply);
                delete read;
            },
            new Read{this, m_generation, path, done});
    }

    void on_collections(const std::string&, GVariant* value)
    {
        if (!g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH_ARRAY))
            return;
        gsize count = 0;
        const gchar** paths = g_variant_get_objv(value, &count);
        for (gsize i = 0; i < count; ++i)
            read(paths[i], collection_interface, "Locked", &Listener::on_locked);
        g_free(paths);
    }

    void on_locked(const std::string& collection, GVariant* value)
    {
        if (!g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
            return;
        const bool locked = g_variant_get_boolean(value);
        auto [known, first] = m_locked.try_emplace(collection, locked);
        // Only a collection seen locked that is now unlocked: a change of
        // its items, or one seen for the first time, is no unlock.
        const bool unlocked = !first && known->second && !locked;
        known->second = locked;
        if (unlocked)
            m_events.answerable();
    }

    Events m_events;
    GDBusConnection* m_bus = nullptr;
    guint m_name_watch = 0;
    guint m_collection_signal = 0;
    guint m_properties_signal = 0;
    GCancellable* m_reads;
    int m_reads_pending = 0;
    // None until the first report of the name.
    std::optional<bool> m_owned;
    std::string m_owner;
    unsigned m_generation = 0;
    // Whether each collection was locked when last seen, for the current owner.
    std::map<std::string, bool> m_locked;
};

ServiceWatch::ServiceWatch(Events events)
    : m_listener(std::make_unique<Listener>(std::move(events))),
      m_context(g_main_context_new()),
      m_loop(g_main_loop_new(m_context, FALSE))
{
    m_thread = std::thread([this] {
        g_main_context_push_thread_default(m_context);
        m_listener->start();
        g_main_loop_run(m_loop);
        m_listener->stop();
        g_main_context_pop_thread_default(m_context);
    });
}

ServiceWatch::~ServiceWatch()
{
    // Through the loop's own context: a quit before the loop runs would be lost.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        m_loop, nullptr);
    g_source_attach(quit, m_context);
    g_source_unref(quit);
    m_thread.join();
    g_main_loop_unref(m_loop);
    g_main_context_unref(m_context);
}

}  // namespace zelmar::platform::secret_service
