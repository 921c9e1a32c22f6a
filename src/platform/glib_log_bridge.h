#pragma once

// The toolkit libraries (GLib, GTK, WebKit) log through GLib, not through our
// facade. The bridge hands their records to the facade, so that they reach
// the same log file as the program's own.

namespace zelmar::platform {

// Routes every GLib record to the facade (src/base/log.h): error and critical
// as error, warning as warn, message and info as info, with the record's log
// domain as the target; debug records are dropped. Call once, right after the
// process's logger is installed; later calls change nothing.
void install_glib_log_bridge();

}  // namespace zelmar::platform
