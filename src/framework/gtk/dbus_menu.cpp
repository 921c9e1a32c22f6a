/*
 * Exports a Menu as a com.canonical.dbusmenu object that a tray host can draw and click. The menu
 * is mirrored into a tree of Nodes with integer numbers; renumber rebuilds it after every change
 * and keeps numbers stable by item id or, for items without an id, by their position path. Host
 * calls go from on_call to call, which reads that tree to answer layout and property queries and
 * routes clicks through event, which reports chosen ids later from idle. Local edits go through
 * apply or replace; then changed raises the revision and schedules one idle flush that emits the
 * update signals.
 */
#include "framework/gtk/dbus_menu.h"

#include <utility>

#include <fmt/format.h>

#include "framework/gtk/bus_object.h"
#include "framework/gtk/idle.h"

namespace zelmar::framework::gtk {

namespace {

constexpr const char* interface_name = "com.canonical.dbusmenu";
constexpr guint32 protocol_version = 3;

constexpr const char* introspection_xml = R"XML(
<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)XML";

GDBusInterfaceInfo* interface_info()
{
    // Parsed once on first use and kept for the program's life; a faulty text aborts the process
    // here.
    static GDBusInterfaceInfo* info = parse_interface(introspection_xml);
    return info;
}

// "&s" borrows each string from the variant, so the strings are copied into the set before the
// caller releases the variant.
std::set<std::string> names_of(GVariant* strings)
{
    std::set<std::string> names;
    GVariantIter iter;
    g_variant_iter_init(&iter, strings);
    const gchar* name;
    while (g_variant_iter_next(&iter, "&s", &name))
        names.insert(name);
    return names;
}

void invalid_args(GDBusMethodInvocation* invocation, const std::string& text)
{
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs", text.c_str());
}

}  // namespace

// Doubles each underscore, so "Save_As" becomes "Save__As" and the host shows a literal underscore
// instead of taking it as an access-key mark.
std::string dbus_menu_label(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '_')
            out += '_';
        out += c;
    }
    return out;
}

struct DbusMenu::Node {
    // The root keeps the default 0. node() checks the root first, so a request for 0 (GetLayout's
    // usual parent) returns the root.
    int number = 0;
    // Points into m_menu, so the tree has to be rebuilt whenever m_menu is changed or replaced.
    const MenuItem* item = nullptr;  // null for the root
    std::vector<Node> children;
};

Result<std::unique_ptr<DbusMenu>> DbusMenu::create(GDBusConnection* bus, std::string path, Menu menu, Chosen chosen)
{
    std::unique_ptr<DbusMenu> exported(new DbusMenu(bus, std::move(path), std::move(menu), std::move(chosen)));
    // Without a bus the object still tracks the menu and handles events, but nothing is registered
    // or emitted.
    if (!bus)
        return exported;
    // GDBus receives the raw object pointer; the destructor unregisters the object before the
    // object goes away.
    exported->m_registration = TRY(register_bus_object(bus, exported->m_path.c_str(), interface_info(), on_call,
                                                       on_get_property, exported.get(),
                                                       "the tray menu cannot be exported"));
    return exported;
}

DbusMenu::DbusMenu(GDBusConnection* bus, std::string path, Menu menu, Chosen chosen)
    : m_bus(bus ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr),
      m_path(std::move(path)),
      m_menu(std::move(menu)),
      m_chosen(std::make_shared<Chosen>(std::move(chosen)))
{
    // Builds the tree at once, so m_root is set before any host call or event can look at it.
    renumber();
}

DbusMenu::~DbusMenu()
{
    // The pending flush is removed first because its callback holds a raw this.
    if (m_flush_source)
        g_source_remove(m_flush_source);
    if (m_registration)
        g_dbus_connection_unregister_object(m_bus, m_registration);
    if (m_bus)
        g_object_unref(m_bus);
}

void DbusMenu::renumber()
{
    auto root = std::make_unique<Node>();
    // Reuses the number already given to a key or takes the next one. Numbers are never freed, so
    // an id that is removed and added again keeps its old number, and m_next_number only grows.
    auto number_in = [this](auto& numbers, const std::string& key) {
        auto [it, added] = numbers.try_emplace(key, m_next_number);
        m_next_number += added ? 1 : 0;
        return it->second;
    };
    auto number_of = [&](const MenuItem& item, const std::string& place) {
        // An item with an id is keyed by that id; an item without one is keyed by its position
        // path, so it gets a new number whenever it moves.
        return item.id.empty() ? number_in(m_place_numbers, place) : number_in(m_numbers, item.id);
    };
    auto fill = [&](auto& self, Node& parent, const std::vector<MenuItem>& items, const std::string& place) -> void {
        for (std::size_t i = 0; i < items.size(); ++i) {
            // The path of the second child of the first top-level item is "/0/1".
            std::string here = place + "/" + std::to_string(i);
            Node child{number_of(items[i], here), &items[i], {}};
            self(self, child, items[i].items, here);
            parent.children.push_back(std::move(child));
        }
    };
    fill(fill, *root, m_menu.items, "");
    // The new tree replaces the old one only once it is complete.
    m_root = std::move(root);
}

const DbusMenu::Node* DbusMenu::node(int number) const
{
    // Depth-first linear search that returns the first node with the wanted number, or null.
    auto find = [](auto& self, const Node& at, int wanted) -> const Node* {
        if (at.number == wanted)
            return &at;
        for (const auto& child : at.children)
            if (const Node* found = self(self, child, wanted))
                return found;
        return nullptr;
    };
    return find(find, *m_root, number);
}

GVariant* DbusMenu::properties(const Node& at, const std::set<std::string>& names) const
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    // An empty name set means every property. Values not wanted are sunk and released, because the
    // builder never took their floating reference.
    auto add = [&](const char* name, GVariant* value) {
        if (names.empty() || names.contains(name))
            g_variant_builder_add(&builder, "{sv}", name, value);
        else
            g_variant_unref(g_variant_ref_sink(value));
    };
    const MenuItem* item = at.item;
    // The root reports only that it shows children as a submenu.
    if (!item) {
        add("children-display", g_variant_new_string("submenu"));
        return g_variant_builder_end(&builder);
    }
    // A separator carries only its type: no label, enabled or visible entry.
    if (item->kind == MenuItem::Kind::Predefined && item->predefined == PredefinedItem::Separator) {
        add("type", g_variant_new_string("separator"));
        return g_variant_builder_end(&builder);
    }
    add("label", g_variant_new_string(dbus_menu_label(item->text).c_str()));
    add("enabled", g_variant_new_boolean(item->enabled));
    add("visible", g_variant_new_boolean(TRUE));
    if (item->kind == MenuItem::Kind::Check) {
        add("toggle-type", g_variant_new_string("checkmark"));
        // Checked items report 1 and unchecked items 0.
        add("toggle-state", g_variant_new_int32(item->checked ? 1 : 0));
    }
    if (item->kind == MenuItem::Kind::Submenu)
        add("children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&builder);
}

GVariant* DbusMenu::layout(const Node& at, int depth, const std::set<std::string>& names) const
{
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // A depth of -1 is the whole tree; 0 is the item alone.
    if (depth != 0)
        for (const auto& child : at.children)
            g_variant_builder_add(&children, "v", layout(child, depth < 0 ? -1 : depth - 1, names));
    return g_variant_new("(i@a{sv}av)", at.number, properties(at, names), &children);
}

bool DbusMenu::event(int number, std::string_view event_id)
{
    const Node* at = node(number);
    if (!at)
        return false;
    const MenuItem* item = at->item;
    // Returns true for every known number, even when nothing happens: other event ids, disabled
    // items, items without an id, and submenu or predefined items are ignored. Only false makes
    // EventGroup list the number as an error.
    if (event_id != "clicked" || !item || !item->enabled || item->id.empty() ||
        (item->kind != MenuItem::Kind::Normal && item->kind != MenuItem::Kind::Check))
        return true;
    if (item->kind == MenuItem::Kind::Check) {
        // The new check state is marked as a property change of this item, so the host receives
        // the new toggle-state.
        toggle_check_item(m_menu, item->id);
        changed(number);
    }
    // The report waits for idle, so it runs after this host call has returned. The weak_ptr makes
    // it do nothing once the menu object is destroyed.
    run_when_idle([chosen = std::weak_ptr(m_chosen), id = item->id] {
        if (auto report = chosen.lock(); report && *report)
            (*report)(id);
    });
    return true;
}

Status DbusMenu::apply(const MenuChange& change)
{
    // On failure the method returns before renumbering, and no change is signalled.
    TRY_STATUS(apply_menu_change(m_menu, change));
    renumber();
    // Only text, enabled and checked changes send the item's properties; any other change only
    // bumps the layout revision.
    bool one_item = change.kind == MenuChange::Kind::SetText || change.kind == MenuChange::Kind::SetEnabled ||
                    change.kind == MenuChange::Kind::SetChecked;
    // The changed item's number is looked up by its id in m_numbers.
    changed(one_item ? std::optional<int>(m_numbers.at(change.id)) : std::nullopt);
    return ok();
}

void DbusMenu::replace(Menu menu)
{
    m_menu = std::move(menu);
    renumber();
    changed(std::nullopt);
}

void DbusMenu::changed(std::optional<int> properties_of)
{
    // The revision rises on every change, even without a bus, and GetLayout replies carry it.
    ++m_revision;
    if (properties_of)
        m_changed_properties.insert(*properties_of);
    // At most one idle flush is pending, so several changes made before it runs are sent together.
    if (!m_bus || m_flush_source)
        return;
    m_flush_source = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<DbusMenu*>(data);
            // The handle is cleared before flushing, so a change made during the flush schedules a
            // new one.
            self->m_flush_source = 0;
            self->flush();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void DbusMenu::flush()
{
    if (!m_changed_properties.empty()) {
        GVariantBuilder updated;
        g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
        // The set is emptied as it is read. Numbers that are no longer in the tree are dropped
        // silently.
        for (int number : std::exchange(m_changed_properties, {}))
            if (const Node* at = node(number))
                g_variant_builder_add(&updated, "(i@a{sv})", number, properties(*at, {}));
        GVariantBuilder removed;
        g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
        // The list of removed properties is always empty.
        g_dbus_connection_emit_signal(m_bus, nullptr, m_path.c_str(), interface_name, "ItemsPropertiesUpdated",
                                      g_variant_new("(a(ia{sv})a(ias))", &updated, &removed), nullptr);
    }
    // Every flush sends LayoutUpdated for parent 0, which tells the host the whole tree may have
    // changed.
    g_dbus_connection_emit_signal(m_bus, nullptr, m_path.c_str(), interface_name, "LayoutUpdated",
                                  g_variant_new("(ui)", m_revision, 0), nullptr);
}

GVariant* DbusMenu::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                    GError**, gpointer)
{
    std::string_view wanted = name;
    if (wanted == "Version")
        return g_variant_new_uint32(protocol_version);
    if (wanted == "TextDirection")
        return g_variant_new_string("ltr");
    if (wanted == "Status")
        return g_variant_new_string("normal");
    // Any other name gets an empty string list; besides the three above, the interface declares
    // only IconThemePath.
    return g_variant_new_strv(nullptr, 0);  // IconThemePath
}

void DbusMenu::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
{
    static_cast<DbusMenu*>(data)->call(method, parameters, invocation);
}

void DbusMenu::call(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation)
{
    if (method == "GetLayout") {
        gint32 parent = 0;
        gint32 depth = -1;
        GVariant* names = nullptr;
        // "@as" hands back a reference to the names, which is released right after they are
        // copied.
        g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
        auto wanted = names_of(names);
        g_variant_unref(names);
        const Node* at = node(parent);
        // An unknown parent number is answered with InvalidArgs.
        if (!at)
            return invalid_args(invocation, fmt::format("no menu item {}", parent));
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(u@(ia{sv}av))", m_revision, layout(*at, depth, wanted)));
        return;
    }
    if (method == "GetGroupProperties") {
        GVariant* ids = nullptr;
        GVariant* names = nullptr;
        g_variant_get(parameters, "(@ai@as)", &ids, &names);
        auto wanted = names_of(names);
        GVariantBuilder out;
        g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
        auto add = [&](const Node& at) { g_variant_builder_add(&out, "(i@a{sv})", at.number, properties(at, wanted)); };
        // An empty id list means every node, the root included, in depth-first order.
        if (g_variant_n_children(ids) == 0) {
            auto all = [&](auto& self, const Node& at) -> void {
                add(at);
                for (const auto& child : at.children)
                    self(self, child);
            };
            all(all, *m_root);
        } else {
            GVariantIter iter;
            g_variant_iter_init(&iter, ids);
            gint32 number;
            // Unknown numbers are skipped without an error.
            while (g_variant_iter_next(&iter, "i", &number))
                if (const Node* at = node(number))
                    add(*at);
        }
        g_variant_unref(ids);
        g_variant_unref(names);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
        return;
    }
    if (method == "GetProperty") {
        gint32 number = 0;
        const gchar* name = nullptr;
        g_variant_get(parameters, "(i&s)", &number, &name);
        const Node* at = node(number);
        // Only the one named property is built. A name the item does not produce gives no value
        // and ends in InvalidArgs.
        GVariant* all = at ? properties(*at, {name}) : nullptr;
        GVariant* value = all ? g_variant_lookup_value(all, name, nullptr) : nullptr;
        // Sinking and then releasing frees the dictionary whether or not its reference was still
        // floating.
        if (all)
            g_variant_unref(g_variant_ref_sink(all));
        if (!value)
            return invalid_args(invocation, fmt::format("no property {} of menu item {}", name, number));
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        // g_variant_lookup_value returned a reference owned here, so it is released after the
        // reply is built.
        g_variant_unref(value);
        return;
    }
    if (method == "Event") {
        gint32 number = 0;
        const gchar* event_id = nullptr;
        GVariant* event_data = nullptr;
        guint32 timestamp = 0;
        g_variant_get(parameters, "(i&svu)", &number, &event_id, &event_data, &timestamp);
        // The event data and the timestamp are not used.
        g_variant_unref(event_data);
        if (!node(number))
            return invalid_args(invocation, fmt::format("no menu item {}", number));
        // The reply is sent before the event runs, so the host's call is answered first.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        event(number, event_id);
        return;
    }
    if (method == "EventGroup") {
        GVariantIter* events = nullptr;
        g_variant_get(parameters, "(a(isvu))", &events);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        gint32 number = 0;
        const gchar* event_id = nullptr;
        GVariant* event_data = nullptr;
        guint32 timestamp = 0;
        // Each event goes through event(), which returns false only for a number that is not in
        // the tree.
        while (g_variant_iter_next(events, "(i&svu)", &number, &event_id, &event_data, &timestamp)) {
            g_variant_unref(event_data);
            if (!event(number, event_id))
                g_variant_builder_add(&errors, "i", number);
        }
        g_variant_iter_free(events);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
        return;
    }
    if (method == "AboutToShow") {
        // Always says no update is needed, because the signals keep the host's copy of the tree
        // current.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        return;
    }
    if (method == "AboutToShowGroup") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                                        g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
        return;
    }
    // Any other method name is refused as UnknownMethod.
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method.c_str());
}

}  // namespace zelmar::framework::gtk
