#include "support/secret_service_fake.h"

#include <string_view>

namespace zelmar::testing {

namespace {

constexpr const char* service_path = "/org/freedesktop/secrets";
constexpr const char* item_path = "/org/freedesktop/secrets/collection/login/1";
constexpr const char* prompt_path = "/org/freedesktop/secrets/prompt/u1";

constexpr const char* service_xml = R"XML(
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="v" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg type="a{ss}" direction="in"/><arg type="ao" direction="out"/><arg type="ao" direction="out"/>
    </method>
    <method name="Unlock">
      <arg type="ao" direction="in"/><arg type="ao" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="ReadAlias"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
  </interface>
</node>)XML";

constexpr const char* prompt_xml = R"XML(
<node>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg type="s" direction="in"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
  </interface>
</node>)XML";

}  // namespace

LockedSecretService::LockedSecretService(std::string bus_address)
    : FakeBusService("org.freedesktop.secrets", service_path, service_xml, std::move(bus_address))
{
    add_object(prompt_path, prompt_xml);
}

LockedSecretService::~LockedSecretService() = default;

bool LockedSecretService::wait_prompted(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_prompts >= count; });
}

GVariant* LockedSecretService::call(const std::string&, GVariant*)
{
    return nullptr;
}

GVariant* LockedSecretService::call_object(const std::string&, const std::string&, const std::string& method,
                                           GVariant* parameters)
{
    if (method == "OpenSession") {
        // Only the plain transfer: a client asks for the encrypted one first
        // and falls back on this answer.
        const gchar* algorithm = "";
        GVariant* input = nullptr;
        g_variant_get(parameters, "(&sv)", &algorithm, &input);
        g_variant_unref(input);
        if (std::string_view(algorithm) != "plain")
            throw BusError{"org.freedesktop.DBus.Error.NotSupported", "only plain"};
        return g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/s1");
    }
    const gchar* none[] = {nullptr};
    if (method == "SearchItems") {
        const gchar* locked[] = {item_path, nullptr};
        return g_variant_new("(^ao^ao)", none, locked);
    }
    if (method == "Unlock")
        return g_variant_new("(^aoo)", none, prompt_path);
    if (method == "ReadAlias")
        return g_variant_new("(o)", "/org/freedesktop/secrets/collection/login");
    if (method == "Prompt") {
        // Shown, and never completed: no Completed signal follows.
        std::lock_guard lock(m_mutex);
        ++m_prompts;
        m_changed.notify_all();
    }
    return nullptr;
}

}  // namespace zelmar::testing
