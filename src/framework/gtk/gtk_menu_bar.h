#pragma once

// The application menu as a GTK menu bar at the top of every window: one
// model, one bar per window (a window made later gets its bar when it is
// made), each with the model's accelerators in the window's accelerator
// group. Private to framework/gtk; main thread only.
//
// Items of the program report their id to the backend's host from an idle
// callback, after GTK is done with the click, so that the handler may change
// the menu freely. Predefined items act on the window whose bar they are in:
// the editing commands on its web view, minimise, maximise, full screen and
// hide on the window, close as the window's own close request.

#include <memory>
#include <optional>
#include <vector>

#include <gtk/gtk.h>

#include "base/result.h"
#include "framework/backend.h"
#include "framework/menu_model.h"

namespace zelmar::framework::gtk {

class GtkNativeWindow;
struct WakeState;

class MenuBars {
public:
    // Menu events go to wake->host (none once the backend is gone).
    explicit MenuBars(std::shared_ptr<WakeState> wake);
    ~MenuBars();
    MenuBars(const MenuBars&) = delete;
    MenuBars& operator=(const MenuBars&) = delete;

    // A new window: its child must be a vertical GtkBox, whose top the bar
    // takes. The window's bar goes when the window is destroyed.
    void attach(GtkNativeWindow& window);

    // Puts the menu on every window, now and later, in place of any before.
    void install(const Menu& menu);
    // Takes the menu off every window.
    void uninstall();
    // The core has checked the change against its own model.
    Status apply(const MenuChange& change);

    // The bar of a window, or null (for tests).
    GtkWidget* bar_of(GtkWindow* window) const;

    struct Bar;

private:
    void build_bar(Bar& bar);
    void drop_bar(Bar& bar);
    static void on_window_destroyed(GtkWidget* window, gpointer data);

    std::shared_ptr<WakeState> m_wake;
    std::optional<Menu> m_menu;
    std::vector<std::unique_ptr<Bar>> m_bars;
};

// The application menu that the core holds: it takes the menu off the
// windows when it is dropped.
class GtkAppMenu final : public NativeMenu {
public:
    explicit GtkAppMenu(MenuBars& bars) : m_bars(bars) {}
    ~GtkAppMenu() override { m_bars.uninstall(); }
    Status apply(const MenuChange& change) override { return m_bars.apply(change); }

private:
    MenuBars& m_bars;
};

}  // namespace zelmar::framework::gtk
