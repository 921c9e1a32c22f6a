/*
 * Exports a tray item on the session bus under the StatusNotifierItem interface, in three parts:
 * the menu object, the item object answering property reads and method calls, and a bus name
 * unique to each tray. The item is registered with the watcher only once the name is owned and the
 * watcher is present. Either event may come first, so both callbacks try. Method calls from the
 * host are answered at once and passed to the TrayHost from an idle callback through a weakly held
 * Reporter. The destructor drops that Reporter first, so late events reach no host. Without a
 * session bus, start stops after creating the menu and nothing else is exported.
 */
#include "framework/gtk/status_notifier.h"

#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "base/log.h"
#include "framework/gtk/bus_object.h"
#include "framework/gtk/idle.h"

namespace zelmar::framework::gtk {

namespace {

constexpr std::string_view log_target = "zelmar_desktop::framework";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";

constexpr const char* introspection_xml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg type="i" name="x" direction="in"/><arg type="i" name="y" direction="in"/></method>
    <method name="Activate"><arg type="i" name="x" direction="in"/><arg type="i" name="y" direction="in"/></method>
    <method name="SecondaryActivate"><arg type="i" name="x" direction="in"/><arg type="i" name="y" direction="in"/></method>
    <method name="Scroll"><arg type="i" name="delta" direction="in"/><arg type="s" name="orientation" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg type="s" name="status"/></signal>
  </interface>
</node>)XML";

GDBusInterfaceInfo* interface_info()
{
    // The XML is parsed once, on first use, and the result is shared by every tray of the process.
    static GDBusInterfaceInfo* info = parse_interface(introspection_xml);
    return info;
}

// The item's icon in the protocol's form: 32-bit ARGB pixels in network
// byte order.
GVariant* pixmaps(const std::optional<Icon>& icon)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    // The buffer must hold exactly width × height × 4 bytes; a 16×16 icon, for example, needs
    // 1024. With no icon or any other size, the result is an empty array.
    if (icon && icon->width > 0 && icon->height > 0 &&
        icon->rgba.size() == std::size_t{icon->width} * icon->height * 4) {
        std::vector<std::uint8_t> argb(icon->rgba.size());
        for (std::size_t i = 0; i < icon->rgba.size(); i += 4) {
            // Each RGBA quad is rewritten as ARGB. Bytes r, g, b, a at i..i+3 become a, r, g, b,
            // so 11 22 33 FF turns into FF 11 22 33.
            argb[i] = icon->rgba[i + 3];
            argb[i + 1] = icon->rgba[i];
            argb[i + 2] = icon->rgba[i + 1];
            argb[i + 3] = icon->rgba[i + 2];
        }
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add(&builder, "(ii@ay)", static_cast<gint32>(icon->width),
                              static_cast<gint32>(icon->height), bytes);
    }
    return g_variant_builder_end(&builder);
}

std::string next_bus_name()
{
    // The atomic counter gives each tray of the process a distinct name. The second tray of
    // process 4242, for example, is org.kde.StatusNotifierItem-4242-2.
    static std::atomic<int> count{0};
    return fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++count);
}

}  // namespace

Result<std::unique_ptr<StatusNotifierTray>> StatusNotifierTray::create(const TraySpec& spec, TrayHost& host)
{
    GError* error = nullptr;
    // A missing session bus is only logged. The tray is still made, without one.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        log::info(log_target, "the tray icon {} is not shown: no session bus: {}", spec.id, error ? error->message : "");
        g_clear_error(&error);
    }
    std::unique_ptr<StatusNotifierTray> tray(new StatusNotifierTray(spec, host, bus));
    // The constructor took its own reference, so the one from g_bus_get_sync is released here.
    if (bus)
        g_object_unref(bus);
    // If start fails, the tray is destroyed on return, and its destructor undoes whatever start
    // had already set up.
    TRY_STATUS(tray->start(spec.menu));
    return tray;
}

// Title and tooltip both start from spec.tooltip, but set_tooltip changes only the tooltip.
StatusNotifierTray::StatusNotifierTray(const TraySpec& spec, TrayHost& host, GDBusConnection* bus)
    : m_bus(bus ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr),
      m_reporter(std::make_shared<Reporter>(Reporter{&host})),
      m_id(spec.id),
      m_title(spec.tooltip),
      m_item_is_menu(spec.menu_on_left_click),
      m_tooltip(spec.tooltip),
      m_icon(spec.icon)
{
}

Status StatusNotifierTray::start(Menu menu)
{
    // The menu callback holds the reporter weakly, so a choice that arrives after the tray is gone
    // is dropped.
    std::weak_ptr<Reporter> reporter = m_reporter;
    auto chosen = [reporter](const std::string& id) {
        if (auto live = reporter.lock())
            live->host->menu_event(id);
    };
    // The menu is exported first, so that a host that finds the item can
    // read the menu at once.
    m_menu = TRY(DbusMenu::create(m_bus, menu_path, std::move(menu), std::move(chosen)));
    // Without a bus, no item, name or watch is set up. The setters then only store their values,
    // because emit needs a registration.
    if (!m_bus)
        return ok();

    // The object's user data is this tray, so the registration has to be undone before the tray is
    // freed, as the destructor does.
    m_registration = TRY(register_bus_object(m_bus, item_path, interface_info(), on_call, on_get_property, this,
                                             fmt::format("the tray icon {} cannot be exported", m_id)));

    // The destructor cancels this, so a pending registration reply ends as cancelled, and the
    // reply callback then does not touch the tray.
    m_cancellable = g_cancellable_new();
    m_bus_name = next_bus_name();
    // With DO_NOT_QUEUE, a name already taken calls the lost callback instead of waiting in line
    // for it.
    m_name_owner = g_bus_own_name_on_connection(
        m_bus, m_bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer data) {
            auto* self = static_cast<StatusNotifierTray*>(data);
            self->m_name_owned = true;
            self->register_with_watcher();
        },
        [](GDBusConnection*, const gchar* name, gpointer data) {
            auto* self = static_cast<StatusNotifierTray*>(data);
            // The loss is logged only for a name that had been owned, not for one that was never
            // acquired.
            if (self->m_name_owned)
                log::info(log_target, "the tray icon {} lost its bus name {}", self->m_id, name);
            self->m_name_owned = false;
        },
        this, nullptr);
    // A watcher that comes later, or starts again, finds the item registered
    // with it as soon as it is on the bus.
    m_watcher_watch = g_bus_watch_name_on_connection(
        m_bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            auto* self = static_cast<StatusNotifierTray*>(data);
            self->m_watcher_present = true;
            self->register_with_watcher();
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
            // Only the flag is cleared. A watcher that returns calls the appeared callback again,
            // which registers the item anew.
            static_cast<StatusNotifierTray*>(data)->m_watcher_present = false;
        },
        this, nullptr);
    return ok();
}

StatusNotifierTray::~StatusNotifierTray()
{
    // The reporter is dropped first, so idle callbacks already queued by report find no host.
    m_reporter.reset();
    if (m_cancellable) {
        g_cancellable_cancel(m_cancellable);
        g_object_unref(m_cancellable);
    }
    if (m_watcher_watch)
        g_bus_unwatch_name(m_watcher_watch);
    if (m_name_owner)
        g_bus_unown_name(m_name_owner);
    // The object is unregistered before the menu and the bus are released, because calls to it
    // reach this tray.
    if (m_registration)
        g_dbus_connection_unregister_object(m_bus, m_registration);
    m_menu.reset();
    if (m_bus)
        g_object_unref(m_bus);
}

void StatusNotifierTray::register_with_watcher()
{
    // The watcher is given our bus name, so the call waits until that name is actually ours and a
    // watcher is there to receive it.
    if (!m_name_owned || !m_watcher_present)
        return;
    g_dbus_connection_call(
        m_bus, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
        g_variant_new("(s)", m_bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, m_cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply) {
                g_variant_unref(reply);
                return;
            }
            // A cancelled call belongs to a tray that is gone.
            if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                auto* self = static_cast<StatusNotifierTray*>(data);
                log::info(log_target, "the tray icon {} was not registered: {}", self->m_id, error->message);
            }
            g_error_free(error);
        },
        this);
}

void StatusNotifierTray::report(TrayEvent event)
{
    // The host is called later from the default main context, outside the D-Bus handler. The weak
    // reference drops the event if the tray is destroyed in between.
    run_when_idle([reporter = std::weak_ptr(m_reporter), event = std::move(event)] {
        if (auto live = reporter.lock())
            live->host->tray_event(event);
    });
}

void StatusNotifierTray::emit(const char* signal)
{
    // With no exported item there is no one to notify, but the new value is already stored for
    // later property reads.
    if (m_registration)
        g_dbus_connection_emit_signal(m_bus, nullptr, item_path, item_interface, signal, nullptr, nullptr);
}

Status StatusNotifierTray::set_tooltip(const std::string& tooltip)
{
    m_tooltip = tooltip;
    emit("NewToolTip");
    return ok();
}

Status StatusNotifierTray::set_icon(const std::optional<Icon>& icon)
{
    m_icon = icon;
    emit("NewIcon");
    return ok();
}

Status StatusNotifierTray::apply(const MenuChange& change)
{
    // start returns ok only after setting m_menu, and create hands out no tray whose start failed,
    // so m_menu is set here.
    return m_menu->apply(change);
}

Status StatusNotifierTray::set_menu(const Menu& menu)
{
    m_menu->replace(menu);
    return ok();
}

// Answers every property in the introspection XML. Fixed values keep the item Active, in the
// ApplicationStatus category, with no window.
GVariant* StatusNotifierTray::property(std::string_view name) const
{
    if (name == "Category")
        return g_variant_new_string("ApplicationStatus");
    if (name == "Id")
        return g_variant_new_string(m_id.c_str());
    if (name == "Title")
        return g_variant_new_string(m_title.c_str());
    if (name == "Status")
        return g_variant_new_string("Active");
    if (name == "WindowId")
        return g_variant_new_int32(0);
    if (name == "IconPixmap")
        return pixmaps(m_icon);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap")
        return pixmaps(std::nullopt);
    if (name == "ToolTip")
        // The text goes in the title, which hosts show as plain text; the
        // description may be read as markup, so it stays empty.
        return g_variant_new("(s@a(iiay)ss)", "", pixmaps(std::nullopt), m_tooltip.c_str(), "");
    if (name == "ItemIsMenu")
        return g_variant_new_boolean(m_item_is_menu);
    if (name == "Menu")
        return g_variant_new_object_path(menu_path);
    return g_variant_new_string("");  // the icon, overlay, attention and movie names
}

GVariant* StatusNotifierTray::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                              const gchar* name, GError**, gpointer data)
{
    // Each read builds a new variant from the current fields, so a host that rereads after a New*
    // signal sees the change.
    return static_cast<StatusNotifierTray*>(data)->property(name);
}

void StatusNotifierTray::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                 GVariant*, GDBusMethodInvocation* invocation, gpointer data)
{
    auto* self = static_cast<StatusNotifierTray*>(data);
    std::string_view called = method;
    // Every method, Scroll included, gets an empty reply before anything else, so the host is not
    // kept waiting.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // The x and y arguments are not read; the event carries only which button was meant.
    TrayEvent event;
    event.kind = TrayEvent::Kind::Click;
    // A host call reports no press, so each one becomes a released click.
    event.state = TrayEvent::ButtonState::Up;
    if (called == "Activate")
        event.button = TrayEvent::Button::Left;
    else if (called == "SecondaryActivate")
        event.button = TrayEvent::Button::Middle;
    else if (called == "ContextMenu")
        event.button = TrayEvent::Button::Right;
    else
        return;  // Scroll
    self->report(event);
}

}  // namespace zelmar::framework::gtk
