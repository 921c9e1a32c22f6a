#include "framework/gtk/window_activation.h"

#include <charconv>

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace zelmar::framework::gtk {

guint32 startup_time(std::string_view startup_id)
{
    auto at = startup_id.rfind("_TIME");
    if (at == std::string_view::npos)
        return GDK_CURRENT_TIME;
    auto digits = startup_id.substr(at + 5);
    guint32 time = GDK_CURRENT_TIME;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), time);
    if (error != std::errc() || end != digits.data() + digits.size())
        return GDK_CURRENT_TIME;
    return time;
}

void present_with_activation_token(GtkWindow* window, const std::string& token)
{
#ifdef GDK_WINDOWING_WAYLAND
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
        // The display spends the token on the next focus request made
        // without a time of its own.
        gdk_wayland_display_set_startup_notification_id(display, token.c_str());
        gtk_window_present_with_time(window, GDK_CURRENT_TIME);
        return;
    }
#endif
    // Sets _NET_STARTUP_ID and the user time of the launch on the window, and
    // tells the launcher that the start is complete once it is mapped; the
    // present then asks the window manager for the focus with that time.
    gtk_window_set_startup_id(window, token.c_str());
    gtk_window_present_with_time(window, startup_time(token));
}

}  // namespace zelmar::framework::gtk
