#pragma once

// The Linux forms of the plug-in services (framework/services.h), beside the
// GTK backend whose main loop they rely on:
//   - message dialogs: GtkMessageDialog, shown on the GTK main thread;
//   - toasts: freedesktop notifications through libnotify;
//   - the opener: the desktop's handler for an address (GIO), and the file
//     manager's ShowItems over the session bus for a file.
// No GTK, libnotify or GIO header leaks from here.

#include <memory>
#include <string>

#include "base/result.h"
#include "framework/services.h"

namespace zelmar::framework::gtk {

// Needs the GTK main loop (the GtkBackend's) to show anything.
std::shared_ptr<Dialogs> make_gtk_dialogs();

// Names the program to the notification server as app_name. An error when
// libnotify cannot start.
Result<std::shared_ptr<Toasts>> make_notify_toasts(const std::string& app_name);

std::shared_ptr<Opener> make_desktop_opener();

}  // namespace zelmar::framework::gtk
