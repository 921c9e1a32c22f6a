#pragma once

// One D-Bus object of the backend's own on the session bus: an interface
// read from its introspection text, with the handlers of its calls and
// properties. Private to framework/gtk.

#include <string_view>

#include <gio/gio.h>

#include "base/result.h"

namespace zelmar::framework::gtk {

// The first interface of an introspection text; the text is ours, so a
// fault in it is a bug. Keep the answer: it lives as long as the program.
GDBusInterfaceInfo* parse_interface(const char* introspection_xml);

// Registers the object at `path`; calls and property reads reach the
// handlers with `data`, in the main context of the calling thread. The
// registration id, or the error's text after `what`.
Result<guint> register_bus_object(GDBusConnection* bus, const char* path, GDBusInterfaceInfo* interface,
                                  GDBusInterfaceMethodCallFunc on_call, GDBusInterfaceGetPropertyFunc on_get_property,
                                  gpointer data, std::string_view what);

}  // namespace zelmar::framework::gtk
