/*
 * Acts as a tray host on the session bus so that tests can drive a StatusNotifierItem and its
 * dbusmenu. Bus work runs on m_thread: the constructor connects and subscribes to LayoutUpdated
 * there, and each call posts an asynchronous D-Bus call there. The test's thread then polls with
 * m_wait until the reply callback marks a shared Pending record done, and the destructor
 * unsubscribes and closes on m_thread. layout flattens the menu tree into entries in depth-first
 * order, and tray_menu_lines turns those entries into the text lines that tests compare, such as
 * the ones unpaired_tray_menu_lines lists.
 */
#include "support/tray_client.h"

#include <atomic>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "support/fake_desktop_bus.h"

namespace zelmar::testing {

namespace {

constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_interface = "com.canonical.dbusmenu";

// The default wait polls every 5 ms; it returns true as soon as done is true, and false once a
// check after the deadline still finds done false.
bool wait_only(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A dbusmenu label as a host shows it: "_" marks the next character as the
// mnemonic and is not shown; "__" is one underscore.
std::string shown_label(std::string_view label)
{
    // For example, "_Open __log" is shown as "Open _log", and a single underscore at the very end
    // is dropped.
    std::string out;
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (label[i] == '_') {
            if (i + 1 < label.size() && label[i + 1] == '_')
                out += '_', ++i;
            continue;
        }
        out += label[i];
    }
    return out;
}

void flatten(GVariant* node, int depth, std::vector<TrayMenuEntry>& out)
{
    gint32 number = 0;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    // The @ forms give new references to properties and children, which are dropped at the end.
    // The root, at depth 0, is not an entry, so depth-1 puts the top-level items at depth 0.
    g_variant_get(node, "(i@a{sv}@av)", &number, &properties, &children);
    if (depth > 0) {
        TrayMenuEntry entry;
        entry.number = number;
        entry.depth = depth - 1;
        const gchar* text = nullptr;
        // A missing type means standard; a missing label, enabled, toggle-type or toggle-state
        // leaves the entry's own default in place.
        entry.type = g_variant_lookup(properties, "type", "&s", &text) ? text : "standard";
        if (g_variant_lookup(properties, "label", "&s", &text))
            entry.label = text;
        entry.shown = shown_label(entry.label);
        gboolean flag = TRUE;
        if (g_variant_lookup(properties, "enabled", "b", &flag))
            entry.enabled = flag;
        if (g_variant_lookup(properties, "toggle-type", "&s", &text))
            entry.toggle_type = text;
        gint32 state = -1;
        if (g_variant_lookup(properties, "toggle-state", "i", &state))
            entry.toggle_state = state;
        out.push_back(std::move(entry));
    }
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    GVariant* child = nullptr;
    // Each child comes boxed in a variant and is recursed into at once, so a parent always comes
    // before its children in out.
    while (g_variant_iter_next(&iter, "v", &child)) {
        flatten(child, depth + 1, out);
        g_variant_unref(child);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
}

}  // namespace

std::vector<std::string> tray_menu_lines(const std::vector<TrayMenuEntry>& entries)
{
    std::vector<std::string> lines;
    for (const auto& entry : entries) {
        // A separator becomes "---"; any other entry becomes its shown label, prefixed with "(off)
        // " when disabled, and a checkmark toggle appends " [x]" only for state 1 and " [ ]" for
        // any other state.
        std::string line = entry.type == "separator" ? "---" : (entry.enabled ? "" : "(off) ") + entry.shown;
        if (entry.toggle_type == "checkmark")
            line += entry.toggle_state == 1 ? " [x]" : " [ ]";
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<std::string> unpaired_tray_menu_lines(std::string_view pairing)
{
    // The menu of an item that is not yet paired, from top to bottom, with pairing as its first,
    // disabled line.
    return {
        fmt::format("(off) {}", pairing),
        "(off) No card reader connected",
        "(off) No printer connected",
        "(off) No card read yet",
        "---",
        "Open Zelmar",
        "Connect this computer",
        "---",
        "Open the window at login [x]",
        "Open the log",
        "---",
        "(off) Zelmar 0.1.0",
        "Quit Zelmar",
    };
}

TrayClient::TrayClient(std::string bus_name, Wait wait)
    : m_bus_name(std::move(bus_name)), m_wait(wait ? std::move(wait) : Wait(wait_only))
{
    std::string failure;
    // failure and m_bus are captured by reference and checked after run returns; connecting and
    // subscribing on m_thread puts the connection's callbacks on that thread.
    m_thread.run([&] {
        m_bus = connect_to_session_bus(failure);
        if (!m_bus)
            return;
        m_subscription = g_dbus_connection_signal_subscribe(
            m_bus, nullptr, menu_interface, "LayoutUpdated", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
                auto* self = static_cast<TrayClient*>(data);
                std::lock_guard lock(self->m_mutex);
                ++self->m_layout_updates;
            },
            this, nullptr);
    });
    if (!m_bus)
        throw std::runtime_error("tray client: " + failure);
}

TrayClient::~TrayClient()
{
    // The subscription is removed before the connection is closed and freed, on the same thread it
    // was made on.
    m_thread.run([&] {
        if (m_subscription)
            g_dbus_connection_signal_unsubscribe(m_bus, m_subscription);
        g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
        g_object_unref(m_bus);
    });
}

Result<GVariant*> TrayClient::call(const char* path, const char* interface, const char* method, GVariant* parameters,
                                   const GVariantType* reply_type)
{
    // Shared by the test's thread and the reply callback: done is atomic because the waiter polls
    // it, and reply and error are written before done is set.
    struct Pending {
        std::atomic<bool> done{false};
        GVariant* reply = nullptr;
        std::string error;
    };
    auto pending = std::make_shared<Pending>();
    // A floating parameters variant is sunk so that it stays alive until the posted task runs; it
    // is released once the call has been handed it.
    GVariant* held = parameters ? g_variant_ref_sink(parameters) : nullptr;
    m_thread.post([this, pending, held, path, interface, method, reply_type] {
        g_dbus_connection_call(
            m_bus, m_bus_name.c_str(), path, interface, method, held, reply_type, G_DBUS_CALL_FLAGS_NONE, 20000,
            nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<Pending>> owner(static_cast<std::shared_ptr<Pending>*>(data));
                auto& answer = **owner;
                GError* error = nullptr;
                answer.reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (!answer.reply)
                    answer.error = error ? error->message : "no answer";
                g_clear_error(&error);
                answer.done = true;
            },
            new std::shared_ptr<Pending>(pending));
        if (held)
            g_variant_unref(held);
    });
    // The waiter gives up after 30 s, while the D-Bus call has its own 20 s timeout; after a
    // timeout or an error no reply is returned.
    if (!m_wait([&] { return pending->done.load(); }, std::chrono::seconds(30)))
        return fail(fmt::format("{} gave no answer in time", method));
    if (!pending->reply)
        return fail(pending->error);
    // The caller owns the reply and unrefs it.
    return pending->reply;
}

Result<TrayItemProperties> TrayClient::item()
{
    // TRY returns early on failure; the reply is one a{sv} holding every property of the item
    // interface.
    GVariant* reply = TRY(call(item_path, "org.freedesktop.DBus.Properties", "GetAll",
                               g_variant_new("(s)", item_interface), G_VARIANT_TYPE("(a{sv})")));
    GVariant* all = g_variant_get_child_value(reply, 0);
    TrayItemProperties out;
    const gchar* text = nullptr;
    if (g_variant_lookup(all, "Id", "&s", &text))
        out.id = text;
    if (g_variant_lookup(all, "Title", "&s", &text))
        out.title = text;
    if (g_variant_lookup(all, "Status", "&s", &text))
        out.status = text;
    if (g_variant_lookup(all, "Menu", "&o", &text))
        out.menu = text;
    gboolean is_menu = TRUE;
    if (g_variant_lookup(all, "ItemIsMenu", "b", &is_menu))
        out.item_is_menu = is_menu;
    // Only the tooltip's title, its third field, is kept.
    if (GVariant* tooltip = g_variant_lookup_value(all, "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)"))) {
        GVariant* title = g_variant_get_child_value(tooltip, 2);
        out.tooltip = g_variant_get_string(title, nullptr);
        g_variant_unref(title);
        g_variant_unref(tooltip);
    }
    if (GVariant* pixmaps = g_variant_lookup_value(all, "IconPixmap", G_VARIANT_TYPE("a(iiay)"))) {
        if (g_variant_n_children(pixmaps) > 0) {
            GVariant* first = g_variant_get_child_value(pixmaps, 0);
            GVariant* bytes = nullptr;
            g_variant_get(first, "(ii@ay)", &out.icon_width, &out.icon_height, &bytes);
            // The first pixmap's size is kept only when it has width*height*4 bytes (a 22x22 icon
            // needs 1936); otherwise both become -1.
            if (g_variant_n_children(bytes) != static_cast<gsize>(out.icon_width) * out.icon_height * 4)
                out.icon_width = out.icon_height = -1;
            g_variant_unref(bytes);
            g_variant_unref(first);
        }
        g_variant_unref(pixmaps);
    }
    g_variant_unref(all);
    g_variant_unref(reply);
    return out;
}

Status TrayClient::activate()
{
    // Activate, like SecondaryActivate and ContextMenu, sends the position 0,0 and gets an empty
    // reply that is dropped at once.
    g_variant_unref(TRY(call(item_path, item_interface, "Activate", g_variant_new("(ii)", 0, 0), nullptr)));
    return ok();
}

Status TrayClient::secondary_activate()
{
    g_variant_unref(TRY(call(item_path, item_interface, "SecondaryActivate", g_variant_new("(ii)", 0, 0), nullptr)));
    return ok();
}

Status TrayClient::context_menu()
{
    g_variant_unref(TRY(call(item_path, item_interface, "ContextMenu", g_variant_new("(ii)", 0, 0), nullptr)));
    return ok();
}

Result<std::pair<std::uint32_t, std::vector<TrayMenuEntry>>> TrayClient::layout()
{
    // Parent 0 with depth -1 asks for the whole tree from the root, with an empty list of property
    // names.
    GVariant* reply = TRY(call("/MenuBar", menu_interface, "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                               G_VARIANT_TYPE("(u(ia{sv}av))")));
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    std::vector<TrayMenuEntry> entries;
    flatten(root, 0, entries);
    g_variant_unref(root);
    g_variant_unref(reply);
    return std::pair{revision, std::move(entries)};
}

Result<TrayMenuEntry> TrayClient::entry(std::string_view shown)
{
    // Fetches a fresh layout on every call and returns the first entry, in depth-first order,
    // whose shown label matches.
    auto [revision, entries] = TRY(layout());
    for (auto& entry : entries)
        if (entry.shown == shown)
            return entry;
    return fail(fmt::format("no tray menu entry {}", shown));
}

Status TrayClient::click(int number)
{
    g_variant_unref(TRY(call("/MenuBar", menu_interface, "Event",
                             g_variant_new("(isvu)", number, "clicked", g_variant_new_int32(0), 0u), nullptr)));
    return ok();
}

Status TrayClient::click(std::string_view shown)
{
    auto found = TRY(entry(shown));
    // Looks the number up by shown label in a fresh layout, then clicks that number.
    return click(found.number);
}

std::size_t TrayClient::layout_updates()
{
    std::lock_guard lock(m_mutex);
    return m_layout_updates;
}

bool TrayClient::wait_layout_update(std::size_t seen, std::chrono::milliseconds timeout)
{
    // seen is a count taken from layout_updates; this returns true once any later LayoutUpdated
    // has arrived, so the count is read before the action that changes the menu.
    return m_wait([&] { return layout_updates() > seen; }, timeout);
}

}  // namespace zelmar::testing
