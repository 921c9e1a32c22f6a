/*
 * Wraps exporting an object with GDBus. parse_interface turns introspection XML into interface
 * info. register_bus_object registers an object with a method-call handler and a property-read
 * handler, and turns a GError into a failed Result.
 */
#include "framework/gtk/bus_object.h"

#include <cstdlib>

#include <fmt/format.h>

namespace zelmar::framework::gtk {

GDBusInterfaceInfo* parse_interface(const char* introspection_xml)
{
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection_xml, nullptr);
    // A parse error, or XML without any interface, aborts the process.
    if (!node || !node->interfaces || !node->interfaces[0])
        std::abort();
    return g_dbus_interface_info_ref(node->interfaces[0]);
}

Result<guint> register_bus_object(GDBusConnection* bus, const char* path, GDBusInterfaceInfo* interface,
                                  GDBusInterfaceMethodCallFunc on_call, GDBusInterfaceGetPropertyFunc on_get_property,
                                  gpointer data, std::string_view what)
{
    // GDBus keeps a copy of the table.
    GDBusInterfaceVTable vtable{};
    vtable.method_call = on_call;
    vtable.get_property = on_get_property;
    GError* error = nullptr;
    // Returns 0 on failure. The set-property slot stays null, so property writes get no handler
    // here.
    guint registration = g_dbus_connection_register_object(bus, path, interface, &vtable, data, nullptr, &error);
    if (!registration) {
        // The text is "what: message", for example "the tray menu cannot be exported: ..."; the
        // message part is empty when no GError was set.
        std::string text = fmt::format("{}: {}", what, error ? error->message : "");
        g_clear_error(&error);
        return fail(text);
    }
    return registration;
}

}  // namespace zelmar::framework::gtk
