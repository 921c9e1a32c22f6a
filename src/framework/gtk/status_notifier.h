#pragma once

// The tray icon as a StatusNotifierItem of our own on the session bus, with
// its menu over dbusmenu. Private to framework/gtk; main thread only.
//
// The item owns the name "org.kde.StatusNotifierItem-{pid}-{n}", exports
// /StatusNotifierItem and /MenuBar, and registers with the desktop's
// org.kde.StatusNotifierWatcher whenever one is on the bus: a watcher that
// is missing at the start, comes later or starts again is no error, the item
// registers when it appears. The host calls Activate for a left click (the
// item says it is no menu, unless the menu opens on the left button),
// SecondaryActivate for a middle click and ContextMenu when it cannot show
// the menu itself; each is reported to the tray's host as a click, from an
// idle callback after the reply. Without a session bus the tray keeps its
// model and shows nothing, and says so in the log.

#include <memory>
#include <optional>
#include <string>

#include <gio/gio.h>

#include "base/result.h"
#include "framework/backend.h"
#include "framework/gtk/dbus_menu.h"
#include "framework/tray_icon.h"

namespace zelmar::framework::gtk {

class StatusNotifierTray final : public NativeTray {
public:
    static Result<std::unique_ptr<StatusNotifierTray>> create(const TraySpec& spec, TrayHost& host);
    ~StatusNotifierTray() override;
    StatusNotifierTray(const StatusNotifierTray&) = delete;
    StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;

    Status set_tooltip(const std::string& tooltip) override;
    Status set_icon(const std::optional<Icon>& icon) override;
    Status apply(const MenuChange& change) override;
    Status set_menu(const Menu& menu) override;

    // The bus name the item owns (empty without a bus).
    const std::string& bus_name() const { return m_bus_name; }

private:
    StatusNotifierTray(const TraySpec& spec, TrayHost& host, GDBusConnection* bus);
    Status start(Menu menu);
    void register_with_watcher();
    void report(TrayEvent event);
    void emit(const char* signal);
    GVariant* property(std::string_view name) const;

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                     GError**, gpointer data);

    // What a report from an idle callback needs: the host, while the tray lives.
    struct Reporter {
        TrayHost* host;
    };

    GDBusConnection* m_bus = nullptr;  // a reference of ours, or null
    std::shared_ptr<Reporter> m_reporter;
    const std::string m_id;
    const std::string m_title;
    const bool m_item_is_menu;
    std::string m_tooltip;
    std::optional<Icon> m_icon;
    std::string m_bus_name;
    std::unique_ptr<DbusMenu> m_menu;
    guint m_registration = 0;
    guint m_name_owner = 0;
    guint m_watcher_watch = 0;
    bool m_name_owned = false;
    bool m_watcher_present = false;
    GCancellable* m_cancellable = nullptr;
};

}  // namespace zelmar::framework::gtk
