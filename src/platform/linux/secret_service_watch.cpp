#include "platform/linux/secret_service_watch.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/linux/secret_service_bus.h"

namespace zelmar::platform::secret_service {

class ServiceWatch::Listener {
public:
    explicit Listener(Events events) : m_events(std::move(events)), m_ending(g_cancellable_new()) {}
    ~Listener() { g_object_unref(m_ending); }

    GDBusConnection* bus() const { return m_bus; }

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
        m_service_signals =
            g_dbus_connection_signal_subscribe(m_bus, bus_name, service_interface, nullptr, service_path, nullptr,
                                               G_DBUS_SIGNAL_FLAGS_NONE, on_service_signal, this, nullptr);
        m_properties_signal = g_dbus_connection_signal_subscribe(
            m_bus, bus_name, properties_interface, "PropertiesChanged", nullptr, collection_interface,
            G_DBUS_SIGNAL_FLAGS_NONE, on_properties_changed, this, nullptr);
    }

    // On the watch's thread, once its loop has ended: nothing is called after.
    void stop()
    {
        m_stopping = true;
        g_cancellable_cancel(m_ending);
        GMainContext* context = g_main_context_get_thread_default();
        while (m_steps > 0)
            g_main_context_iteration(context, TRUE);
        if (m_bus) {
            g_bus_unwatch_name(m_name_watch);
            g_dbus_connection_signal_unsubscribe(m_bus, m_service_signals);
            g_dbus_connection_signal_unsubscribe(m_bus, m_properties_signal);
            g_object_unref(m_bus);
            m_bus = nullptr;
        }
        // What GDBus still has to do in this context (the clean-up of a
        // subscription ended, of this watch's or of a proxy made here) runs
        // now: nothing iterates the context after.
        while (g_main_context_iteration(context, FALSE)) {
        }
    }

    void step(const Begin& begin, std::function<void(GAsyncResult*)> done)
    {
        struct Pending {
            Listener* listener;
            std::function<void(GAsyncResult*)> done;
        };
        ++m_steps;
        begin(
            m_ending,
            [](GObject*, GAsyncResult* result, gpointer data) {
                auto* pending = static_cast<Pending*>(data);
                Listener* self = pending->listener;
                --self->m_steps;
                if (!self->m_stopping)
                    pending->done(result);
                delete pending;
            },
            new Pending{this, std::move(done)});
    }

    void call(const std::string& destination, const std::string& path, const char* interface, const char* method,
              GVariant* parameters, const GVariantType* reply, int timeout_ms,
              std::function<void(GVariant*, GError*)> done)
    {
        if (!m_bus) {
            if (parameters)
                g_variant_unref(g_variant_ref_sink(parameters));
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED, "no session bus");
            done(nullptr, error);
            g_error_free(error);
            return;
        }
        GDBusConnection* bus = m_bus;
        step(
            [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
                g_dbus_connection_call(bus, destination.c_str(), path.c_str(), interface, method, parameters, reply,
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, cancellable, callback, data);
            },
            [bus, done = std::move(done)](GAsyncResult* result) {
                GError* error = nullptr;
                GVariant* answer = g_dbus_connection_call_finish(bus, result, &error);
                done(answer, error);
                if (answer)
                    g_variant_unref(answer);
                g_clear_error(&error);
            });
    }

private:
    static void on_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data)
    {
        auto* self = static_cast<Listener*>(data);
        // The first report of a service already there changes nothing.
        const bool arrived = self->m_owned.has_value();
        self->m_owned = true;
        self->m_owner = owner;
        self->new_owner();
        self->read_collections();
        if (arrived)
            self->m_events.arrived(self->m_owner);
        self->m_events.changed();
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
        self->m_events.changed();
    }

    static void on_service_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                                  GVariant* parameters, gpointer data)
    {
        auto* self = static_cast<Listener*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(o)")))
            return;
        const std::string_view name(signal);
        if (name != "CollectionChanged" && name != "CollectionCreated" && name != "CollectionDeleted")
            return;
        self->m_events.changed();
        const gchar* collection = nullptr;
        g_variant_get(parameters, "(&o)", &collection);
        if (name == "CollectionDeleted")
            self->m_locked.erase(collection);
        else
            self->read_locked(collection);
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
            self->m_events.changed();
            self->on_locked(path, locked);
            g_variant_unref(locked);
            return;
        }
        GVariant* invalidated = g_variant_get_child_value(parameters, 2);
        gsize count = 0;
        const gchar** names = g_variant_get_strv(invalidated, &count);
        for (gsize i = 0; i < count; ++i) {
            if (std::string_view(names[i]) == "Locked") {
                self->m_events.changed();
                self->read_locked(path);
            }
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

    // A property of the present owner's, to `done` when that owner still
    // holds the name; never to the well-known name: a read must not start a
    // service that has gone.
    void read(const std::string& path, const char* interface, const char* name,
              void (Listener::*done)(const std::string& path, GVariant* value))
    {
        if (m_owner.empty())
            return;
        call(m_owner, path, properties_interface, "Get", g_variant_new("(ss)", interface, name),
             G_VARIANT_TYPE("(v)"), -1, [this, generation = m_generation, path, done](GVariant* reply, GError*) {
                 if (!reply || generation != m_generation)
                     return;
                 GVariant* value = nullptr;
                 g_variant_get(reply, "(v)", &value);
                 (this->*done)(path, value);
                 g_variant_unref(value);
             });
    }

    void read_collections() { read(service_path, service_interface, "Collections", &Listener::on_collections); }
    void read_locked(const std::string& collection)
    {
        read(collection, collection_interface, "Locked", &Listener::on_locked);
    }

    void on_collections(const std::string&, GVariant* value)
    {
        if (!g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH_ARRAY))
            return;
        gsize count = 0;
        const gchar** paths = g_variant_get_objv(value, &count);
        for (gsize i = 0; i < count; ++i)
            read_locked(paths[i]);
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
            m_events.unlocked(collection);
    }

    Events m_events;
    GDBusConnection* m_bus = nullptr;
    guint m_name_watch = 0;
    guint m_service_signals = 0;
    guint m_properties_signal = 0;
    // Cancelled at the end: the steps under way end, and are waited for.
    GCancellable* m_ending;
    int m_steps = 0;
    bool m_stopping = false;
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
    run([loop = m_loop] { g_main_loop_quit(loop); });
    m_thread.join();
    g_main_loop_unref(m_loop);
    // Tasks that came too late to run go with the context.
    g_main_context_unref(m_context);
}

void ServiceWatch::run(std::function<void()> task)
{
    using Task = std::function<void()>;
    // A source of its own, never g_main_context_invoke: that would run the
    // task on this thread when nobody iterates the context.
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer data) -> gboolean {
            (*static_cast<Task*>(data))();
            return G_SOURCE_REMOVE;
        },
        new Task(std::move(task)), [](gpointer data) { delete static_cast<Task*>(data); });
    g_source_attach(idle, m_context);
    g_source_unref(idle);
}

GDBusConnection* ServiceWatch::bus() const
{
    return m_listener->bus();
}

void ServiceWatch::step(const Begin& begin, std::function<void(GAsyncResult*)> done)
{
    m_listener->step(begin, std::move(done));
}

void ServiceWatch::call(const std::string& destination, const std::string& path, const char* interface,
                        const char* method, GVariant* parameters, const GVariantType* reply, int timeout_ms,
                        std::function<void(GVariant*, GError*)> done)
{
    m_listener->call(destination, path, interface, method, parameters, reply, timeout_ms, std::move(done));
}

}  // namespace zelmar::platform::secret_service
