#include "platform/launcher_entry.h"

#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gio/gio.h>

namespace zelmar::platform {
namespace {

constexpr const char* interface_name = "com.canonical.Unity.LauncherEntry";

// Docks tell the senders' entries apart by the app uri in the signal; the
// object path only has to be the program's own and stable, so it is derived
// from the uri the way launcher-entry senders usually do.
std::string object_path_for(std::string_view app_uri)
{
    const std::string uri(app_uri);
    return fmt::format("/com/canonical/unity/launcherentry/{}", g_str_hash(uri.c_str()));
}

class SessionBusLauncherEntry final : public LauncherEntry {
public:
    ~SessionBusLauncherEntry() override
    {
        if (m_bus) {
            // Whatever is still queued leaves before the connection goes.
            g_dbus_connection_flush_sync(m_bus, nullptr, nullptr);
            g_object_unref(m_bus);
        }
    }

    Status update(std::string_view app_uri, std::int64_t count, bool count_visible) override
    {
        GDBusConnection* bus = TRY(session_bus());
        const std::string uri(app_uri);
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count));
        g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count_visible));
        GError* error = nullptr;
        // A broadcast: no destination, every dock that listens gets it.
        gboolean sent = g_dbus_connection_emit_signal(bus, nullptr, object_path_for(app_uri).c_str(), interface_name,
                                                      "Update", g_variant_new("(sa{sv})", uri.c_str(), &properties),
                                                      &error);
        if (!sent) {
            std::string text = error ? error->message : "the launcher entry signal was not sent";
            g_clear_error(&error);
            return fail(std::move(text));
        }
        return ok();
    }

private:
    // Reached once: a session without a bus does not get one later, and
    // asking again at every count would start GLib's bus search each time.
    Result<GDBusConnection*> session_bus()
    {
        std::lock_guard lock(m_mutex);
        if (m_bus)
            return m_bus;
        if (m_bus_error)
            return fail(*m_bus_error);
        GError* error = nullptr;
        m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!m_bus) {
            m_bus_error = fmt::format("no session bus: {}", error ? error->message : "unknown error");
            g_clear_error(&error);
            return fail(*m_bus_error);
        }
        return m_bus;
    }

    std::mutex m_mutex;
    GDBusConnection* m_bus = nullptr;  // guarded by m_mutex until set
    std::optional<std::string> m_bus_error;
};

}  // namespace

std::unique_ptr<LauncherEntry> make_launcher_entry()
{
    return std::make_unique<SessionBusLauncherEntry>();
}

}  // namespace zelmar::platform
