// The taskbar badge on a real desktop: the count reaches the session bus as
// the launcher entry's Update signal, and the badge is the GTK window's icon.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include "badge/badge_picture.h"
#include "badge/taskbar_badge.h"
#include "framework/app_core.h"
#include "framework/gtk/gtk_window.h"
#include "gtk/gtk_harness.h"
#include "platform/launcher_entry.h"
#include "support/launcher_signals.h"

namespace zelmar::testing {
namespace {

// Finds the GtkWindow that holds a window's web view: the toplevel of the view's widget. When the
// native part is not the GTK one, the answer is nullptr.
GtkWindow* gtk_window_of(const framework::Window& window)
{
    auto* native = dynamic_cast<framework::gtk::GtkNativeWindow*>(window.entry()->native.get());
    return native ? GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(native->view()))) : nullptr;
}

TEST(TaskbarBadgeOnTheDesktop, TheLauncherEntryHearsTheCountAndTheWindowsShowIt)
{
    // Created before the app starts, so it is already listening when the badge changes.
    LauncherSignals signals;
    GtkTestApp t;
    ASSERT_TRUE(t.start());
    auto handle = t.app->handle();
    ASSERT_TRUE(handle.manage<platform::LauncherEntry>(platform::make_launcher_entry()));
    auto main = t.open("main", "about:blank");
    ASSERT_TRUE(main) << main.error().text;
    ASSERT_TRUE(t.wait_loaded(*main, "about:blank"));

    badge::set_taskbar_badge(handle, 12);
    ASSERT_TRUE(signals.wait_for(1));
    auto update = signals.updates().back();
    EXPECT_EQ(update.app_uri, "application://be.zelmar.desktop.desktop");
    EXPECT_EQ(update.count, 12) << "the dock draws the real count";
    EXPECT_EQ(update.count_visible, true);
    // Docks listen for launcher entries under this object path prefix.
    EXPECT_TRUE(update.object_path.starts_with("/com/canonical/unity/launcherentry/")) << update.object_path;

    // Without a program icon the window's icon is the badge picture itself.
    GdkPixbuf* icon = gtk_window_get_icon(gtk_window_of(*main));
    ASSERT_NE(icon, nullptr);
    // The badge picture is 32 by 32 RGBA, so the icon must have that size and an alpha channel
    // before its bytes can be compared.
    ASSERT_EQ(gdk_pixbuf_get_width(icon), 32);
    ASSERT_EQ(gdk_pixbuf_get_height(icon), 32);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(icon));
    auto picture = badge::badge_picture(12).value();
    const guint8* pixels = gdk_pixbuf_read_pixels(icon);
    const int stride = gdk_pixbuf_get_rowstride(icon);
    // Compared row by row because the pixbuf's rowstride may include padding beyond 32 * 4 bytes,
    // while badge_picture packs exactly 32 * 4 bytes per row.
    for (int y = 0; y < 32; ++y)
        ASSERT_EQ(std::memcmp(pixels + y * stride, picture.data() + y * 32 * 4, 32 * 4), 0) << "row " << y;

    // A count of zero hides the badge on the launcher and removes the window icon.
    badge::set_taskbar_badge(handle, 0);
    ASSERT_TRUE(signals.wait_for(2));
    update = signals.updates().back();
    EXPECT_EQ(update.count, 0);
    EXPECT_EQ(update.count_visible, false);
    EXPECT_EQ(gtk_window_get_icon(gtk_window_of(*main)), nullptr) << "back to the program's own (none here)";
}

}  // namespace
}  // namespace zelmar::testing
