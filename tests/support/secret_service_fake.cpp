/*
 * Serves a locked keyring on D-Bus through FakeBusService. The constructor registers the service
 * object, then a collection, one item and a prompt object, each with its introspection XML;
 * call_object answers their methods and property answers their properties. Each search records its
 * account under m_mutex and wakes m_changed, and each Prompt call raises the prompt count the same
 * way, so the wait_ functions on the test's thread see the change. A dismissal goes out as a
 * Completed signal, either at once from answer_prompts or from an idle after the Prompt reply; the
 * idle is guarded by a shared Alive record that the destructor clears before leaving the bus.
 */
#include "support/secret_service_fake.h"

#include <mutex>
#include <string_view>

namespace zelmar::testing {

namespace {

// The paths the fake answers on: item_path is the only item that any search returns, and
// prompt_path is what every Unlock asks the client to show.
constexpr const char* service_path = "/org/freedesktop/secrets";
constexpr const char* collection_path = "/org/freedesktop/secrets/collection/login";
constexpr const char* item_path = "/org/freedesktop/secrets/collection/login/1";
constexpr const char* prompt_path = "/org/freedesktop/secrets/prompt/u1";
constexpr const char* prompt_interface = "org.freedesktop.Secret.Prompt";

// SearchItems on the service returns two lists, the unlocked paths and then the locked ones;
// Unlock returns what it unlocked and a prompt path.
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
    <property name="Collections" type="ao" access="read"/>
  </interface>
</node>)XML";

constexpr const char* collection_xml = R"XML(
<node>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="SearchItems"><arg type="a{ss}" direction="in"/><arg type="ao" direction="out"/></method>
    <property name="Locked" type="b" access="read"/>
  </interface>
</node>)XML";

constexpr const char* item_xml = R"XML(
<node>
  <interface name="org.freedesktop.Secret.Item">
    <property name="Locked" type="b" access="read"/>
    <property name="Attributes" type="a{ss}" access="read"/>
  </interface>
</node>)XML";

// Completed carries a dismissed flag and a variant result, which dismiss_prompts fills.
constexpr const char* prompt_xml = R"XML(
<node>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg type="s" direction="in"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
  </interface>
</node>)XML";

}  // namespace

// Whether the fake still exists, for a signal it sends later from its thread.
struct LockedSecretService::Alive {
    // Guards service, which a pending idle reads while the destructor may be running on another
    // thread.
    std::mutex mutex;
    // This fake while it lives; null once the destructor has begun, so a later idle sends nothing.
    LockedSecretService* service;
};

LockedSecretService::LockedSecretService(std::string bus_address, PromptAnswer answer)
    : FakeBusService("org.freedesktop.secrets", service_path, service_xml, std::move(bus_address)),
      m_answer(answer),
      m_alive(std::make_shared<Alive>())
{
    // The record needs the fake's own address, which exists only once construction has begun, so
    // it is set here rather than in make_shared.
    m_alive->service = this;
    add_object(collection_path, collection_xml);
    add_object(item_path, item_xml);
    add_object(prompt_path, prompt_xml);
}

LockedSecretService::~LockedSecretService()
{
    {
        // Cleared under the record's mutex before leaving the bus: an idle that is already running
        // finishes its signal first, and any later idle finds null.
        std::lock_guard lock(m_alive->mutex);
        m_alive->service = nullptr;
    }
    leave_bus();
}

bool LockedSecretService::wait_prompted(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    // Returns false if the timeout passes before m_prompts reaches count; with count 0 it returns
    // true at once.
    return m_changed.wait_for(lock, timeout, [&] { return m_prompts >= count; });
}

std::size_t LockedSecretService::prompts()
{
    std::lock_guard lock(m_mutex);
    return m_prompts;
}

std::vector<std::string> LockedSecretService::searched()
{
    std::lock_guard lock(m_mutex);
    return m_searched;
}

bool LockedSecretService::wait_searched(std::string_view account, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    // True as soon as any recorded search asked for exactly this account, including searches made
    // before this call.
    return m_changed.wait_for(lock, timeout, [&] {
        for (const auto& searched : m_searched) {
            if (searched == account)
                return true;
        }
        return false;
    });
}

void LockedSecretService::answer_prompts(PromptAnswer answer)
{
    {
        std::lock_guard lock(m_mutex);
        // Set under the lock that the Prompt handler reads it under. Only a switch to Dismissed
        // also completes prompts that are already open; a switch to Never leaves them open.
        m_answer = answer;
    }
    if (answer == PromptAnswer::Dismissed)
        dismiss_prompts();
}

void LockedSecretService::unlock_collection()
{
    // The changed map holds Locked false and the invalidated list is empty, yet property still
    // answers Locked true, so the next read finds the collection locked again.
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "Locked", g_variant_new_boolean(FALSE));
    const gchar* none[] = {nullptr};
    emit_at(collection_path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
            g_variant_new("(sa{sv}^as)", "org.freedesktop.Secret.Collection", &changed, none));
}

void LockedSecretService::dismiss_prompts()
{
    // Dismissed, with the empty list of what was unlocked, as gnome-keyring
    // sends it: libsecret takes no other type.
    const gchar* none[] = {nullptr};
    emit_at(prompt_path, prompt_interface, "Completed", g_variant_new("(bv)", TRUE, g_variant_new_objv(none, 0)));
}

void LockedSecretService::dismiss_after_reply()
{
    // gnome-keyring answers the Prompt call first and sends Completed after
    // it: from an idle of the service's thread, which runs once the reply is
    // on its way.
    auto* alive = new std::shared_ptr<Alive>(m_alive);
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer data) -> gboolean {
            auto& alive = *static_cast<std::shared_ptr<Alive>*>(data);
            std::lock_guard lock(alive->mutex);
            if (alive->service)
                alive->service->dismiss_prompts();
            return G_SOURCE_REMOVE;
        },
        alive, [](gpointer data) { delete static_cast<std::shared_ptr<Alive>*>(data); });
    // Attached to the calling thread's default context, so the idle runs only after the current
    // handler returns; the source is unreffed at once because the context now holds it.
    g_source_attach(idle, g_main_context_get_thread_default());
    g_source_unref(idle);
}

GVariant* LockedSecretService::call(const std::string&, GVariant*)
{
    return nullptr;
}

GVariant* LockedSecretService::property(const std::string& name)
{
    if (name == "Collections") {
        const gchar* collections[] = {collection_path, nullptr};
        // The one collection; a length of -1 lets GLib count the null-terminated array.
        return g_variant_new_objv(collections, -1);
    }
    // The collection and its item, whenever a client looks.
    if (name == "Locked")
        return g_variant_new_boolean(TRUE);
    // A locked item's attributes, as gnome-keyring shows them: a generic
    // schema, the others hidden.
    if (name == "Attributes") {
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&attributes, "{ss}", "xdg:schema", "org.freedesktop.Secret.Generic");
        return g_variant_builder_end(&attributes);
    }
    return nullptr;
}

GVariant* LockedSecretService::call_object(const std::string& path, const std::string&, const std::string& method,
                                           GVariant* parameters)
{
    if (method == "OpenSession") {
        // Only the plain transfer: a client asks for the encrypted one first
        // and falls back on this answer.
        const gchar* algorithm = "";
        GVariant* input = nullptr;
        // With &s the algorithm string is borrowed from parameters, and it is used only while
        // parameters is alive; the boxed input is a new reference and is dropped at once.
        g_variant_get(parameters, "(&sv)", &algorithm, &input);
        g_variant_unref(input);
        if (std::string_view(algorithm) != "plain")
            throw BusError{"org.freedesktop.DBus.Error.NotSupported", "only plain"};
        // An empty string as the output and the same session path for every client.
        return g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/s1");
    }
    const gchar* none[] = {nullptr};
    if (method == "SearchItems") {
        GVariant* attributes = g_variant_get_child_value(parameters, 0);
        const gchar* account = "";
        // The account stays empty when the attributes carry none; the borrowed string is copied
        // into m_searched before attributes is unreffed.
        g_variant_lookup(attributes, "account", "&s", &account);
        {
            std::lock_guard lock(m_mutex);
            m_searched.emplace_back(account);
            m_changed.notify_all();
        }
        g_variant_unref(attributes);
        const gchar* locked[] = {item_path, nullptr};
        // The service's SearchItems returns unlocked and then locked paths, here none unlocked and
        // the one item locked; the collection's SearchItems returns a single list, the item.
        if (path == service_path)
            return g_variant_new("(^ao^ao)", none, locked);
        return g_variant_new("(^ao)", locked);
    }
    // Nothing is unlocked, and the prompt is returned, so a client must call Prompt on it.
    if (method == "Unlock")
        return g_variant_new("(^aoo)", none, prompt_path);
    if (method == "ReadAlias")
        return g_variant_new("(o)", collection_path);
    if (method == "Prompt") {
        bool dismissed = false;
        {
            std::lock_guard lock(m_mutex);
            ++m_prompts;
            // The answer is read under m_mutex, but dismiss_after_reply runs after the lock is
            // released; its idle later takes only the Alive mutex.
            dismissed = m_answer == PromptAnswer::Dismissed;
            m_changed.notify_all();
        }
        if (dismissed)
            dismiss_after_reply();
    }
    // Prompt, and any method that is not handled above, ends here with null.
    return nullptr;
}

}  // namespace zelmar::testing
