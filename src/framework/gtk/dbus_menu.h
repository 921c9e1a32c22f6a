#pragma once

// A menu exported over D-Bus in the com.canonical.dbusmenu protocol, which
// the desktop's tray host reads to show a StatusNotifierItem's menu. Private
// to framework/gtk; main thread only (the object is registered from the main
// thread, so the bus delivers its calls there).
//
// The items are numbered for the protocol (0 is the root); an item with an id
// keeps its number across changes. Labels are escaped for the protocol's
// mnemonics, so an underscore shows as written. A click on an enabled item of
// the program reports its id from an idle callback, after the reply; a check
// item inverts its own mark first. Every change bumps the layout revision and
// is announced once per main-loop turn (ItemsPropertiesUpdated for the items
// whose properties changed, then LayoutUpdated).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>

#include "base/result.h"
#include "framework/menu_model.h"

namespace zelmar::framework::gtk {

// The label as dbusmenu shows it: "_" marks a mnemonic there, so each one
// of ours is doubled.
std::string dbus_menu_label(std::string_view text);

class DbusMenu {
public:
    using Chosen = std::function<void(const std::string& item_id)>;

    // Exports the menu at `path` on `bus`; with no bus it only keeps the model.
    static Result<std::unique_ptr<DbusMenu>> create(GDBusConnection* bus, std::string path, Menu menu, Chosen chosen);
    ~DbusMenu();
    DbusMenu(const DbusMenu&) = delete;
    DbusMenu& operator=(const DbusMenu&) = delete;

    const std::string& path() const { return m_path; }
    // The core has checked the change against its own model.
    Status apply(const MenuChange& change);
    void replace(Menu menu);

private:
    DbusMenu(GDBusConnection* bus, std::string path, Menu menu, Chosen chosen);

    struct Node;
    void renumber();
    const Node* node(int number) const;
    GVariant* layout(const Node& node, int depth, const std::set<std::string>& names) const;
    GVariant* properties(const Node& node, const std::set<std::string>& names) const;
    // Whether the number names an item; a click on one of the program's
    // enabled items reports it.
    bool event(int number, std::string_view event_id);
    void changed(std::optional<int> properties_of);
    void flush();

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                     GError**, gpointer);
    void call(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation);

    GDBusConnection* m_bus = nullptr;  // a reference of ours, or null
    const std::string m_path;
    Menu m_menu;
    std::shared_ptr<Chosen> m_chosen;
    guint m_registration = 0;

    std::unique_ptr<Node> m_root;
    // The numbers of the items with an id, kept across changes; the others
    // are numbered by their place.
    std::map<std::string, int, std::less<>> m_numbers;
    std::map<std::string, int> m_place_numbers;
    int m_next_number = 1;
    unsigned m_revision = 1;
    std::set<int> m_changed_properties;
    guint m_flush_source = 0;
};

}  // namespace zelmar::framework::gtk
