#pragma once

// How the web engine's load errors map onto LoadFailureCause. The whole
// mapping is one table in load_failure_cause.cpp.

#include <gio/gio.h>

#include "framework/window.h"

namespace zelmar::framework::gtk {

// The cause of a failed load from its GError (domain and code).
LoadFailureCause load_failure_cause(GQuark domain, int code);

// The cause of a load refused for its server's certificate; the most telling
// flag wins when several are set.
LoadFailureCause tls_failure_cause(GTlsCertificateFlags flags);

}  // namespace zelmar::framework::gtk
