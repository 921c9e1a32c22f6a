#include "support/fake_desktop_bus.h"

#include <stdexcept>

namespace zelmar::testing {

namespace {

constexpr const char* notifications_xml = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)XML";

}  // namespace

// --- notifications

FakeNotificationServer::FakeNotificationServer(std::vector<std::string> capabilities)
    : FakeBusService("org.freedesktop.Notifications", "/org/freedesktop/Notifications", notifications_xml),
      m_capabilities(std::move(capabilities))
{
}

FakeNotificationServer::~FakeNotificationServer() = default;

void FakeNotificationServer::set_capabilities(std::vector<std::string> capabilities)
{
    std::lock_guard lock(m_mutex);
    m_capabilities = std::move(capabilities);
}

std::vector<FakeNotificationServer::Notification> FakeNotificationServer::notifications()
{
    std::lock_guard lock(m_mutex);
    return m_notifications;
}

bool FakeNotificationServer::wait_for(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_notifications.size() >= count; });
}

void FakeNotificationServer::invoke(std::uint32_t id, const std::string& action)
{
    emit("org.freedesktop.Notifications", "ActionInvoked", g_variant_new("(us)", id, action.c_str()));
}

GVariant* FakeNotificationServer::call(const std::string& method, GVariant* parameters)
{
    std::lock_guard lock(m_mutex);
    if (method == "GetCapabilities") {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
        for (const auto& cap : m_capabilities)
            g_variant_builder_add(&builder, "s", cap.c_str());
        return g_variant_new("(as)", &builder);
    }
    if (method == "GetServerInformation")
        return g_variant_new("(ssss)", "fake", "zelmar tests", "1.0", "1.2");
    if (method == "Notify") {
        const gchar *app_name, *icon, *summary, *body;
        guint32 replaces_id;
        GVariantIter* actions;
        GVariant* hints;
        gint32 timeout;
        g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app_name, &replaces_id, &icon, &summary, &body, &actions,
                      &hints, &timeout);
        Notification notification{m_next_id++, app_name, replaces_id, summary, body, {}};
        const gchar* action;
        while (g_variant_iter_next(actions, "&s", &action))
            notification.actions.emplace_back(action);
        g_variant_iter_free(actions);
        g_variant_unref(hints);
        m_notifications.push_back(notification);
        m_changed.notify_all();
        return g_variant_new("(u)", notification.id);
    }
    return nullptr;
}

}  // namespace zelmar::testing
