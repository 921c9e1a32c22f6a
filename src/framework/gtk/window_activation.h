#pragma once

// Bringing a window to the front for a later start of the program, with the
// activation token the desktop gave that start, so that focus-stealing
// prevention lets it through. Main thread.

#include <string>
#include <string_view>

#include <gtk/gtk.h>

namespace zelmar::framework::gtk {

// The time of the user's action that a startup-notification id carries
// ("..._TIME<milliseconds>"), or GDK_CURRENT_TIME when it carries none.
guint32 startup_time(std::string_view startup_id);

// Shows, raises and focuses the window for the start whose token this is:
// on Wayland an xdg-activation token, handed to the compositor with the focus
// request; on X11 a startup-notification id, which sets the window's user
// time and ends the launch feedback of that start.
void present_with_activation_token(GtkWindow* window, const std::string& token);

}  // namespace zelmar::framework::gtk
