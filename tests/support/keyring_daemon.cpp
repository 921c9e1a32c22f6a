/*
 * Starts gnome-keyring-daemon through a shell, waits until it owns org.freedesktop.secrets on the
 * given bus, and asks the bus daemon for its process id so that the destructor can signal it and
 * wait for the name to go free. Each method that looks at or changes the keyrings builds a fresh
 * Client, which opens a bus connection of its own, calls with auto-start off and closes the
 * connection when it leaves scope. A secret travels in a plain session that the client opens only
 * when a call carries one. The helpers ask_bus and owns_secrets_name use dbus-send rather than
 * GDBus.
 */
#include "support/keyring_daemon.h"

#include <signal.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>
#include <gio/gio.h>

#include "support/command.h"
#include "support/fake_desktop_bus.h"
#include "support/program.h"

namespace zelmar::testing {

namespace {

constexpr const char* secrets_name = "org.freedesktop.secrets";
constexpr const char* service_path = "/org/freedesktop/secrets";
constexpr const char* service_interface = "org.freedesktop.Secret.Service";
// gnome-keyring's own interface, used for the two calls that take a master password directly:
// UnlockWithMasterPassword and CreateWithMasterPassword.
constexpr const char* internal_interface = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";

// What the bus daemon answers about the name org.freedesktop.secrets.
std::string ask_bus(const std::string& bus_address, const char* method)
{
    // A failure to run dbus-send, or a non-zero status, gives an empty string, so callers read it
    // as "no owner" or "no pid" rather than an error; with --print-reply the values appear as text
    // such as "boolean true" or "uint32 4242".
    std::string failure;
    auto outcome =
        run_command({"dbus-send", "--bus=" + bus_address, "--print-reply", "--dest=org.freedesktop.DBus",
                     "/org/freedesktop/DBus", std::string("org.freedesktop.DBus.") + method, "string:" + std::string(secrets_name)},
                    failure);
    return outcome && outcome->status == 0 ? outcome->output : std::string();
}

bool owns_secrets_name(const std::string& bus_address)
{
    // A plain text search: the empty answer on failure reads as false, so the waits in the
    // constructor and destructor treat an unreachable bus as a name with no owner.
    return ask_bus(bus_address, "NameHasOwner").find("boolean true") != std::string::npos;
}

using Reply = std::unique_ptr<GVariant, decltype([](GVariant* value) { g_variant_unref(value); })>;

// Another client of the daemon: a connection of its own, closed at the end,
// and a session of that connection's when a call carries a secret (the plain
// one, as the daemon's own tools use).
class Client {
public:
    // Throws when there is no connection, so the destructor never sees a null m_bus.
    explicit Client(const std::string& bus_address)
    {
        std::string failure;
        m_bus = connect_to_bus(bus_address, failure);
        if (!m_bus)
            throw std::runtime_error("no bus to reach the keyring on: " + failure);
    }
    ~Client()
    {
        // Closing, not only dropping the reference, ends the connection on the bus at once, which
        // is how a session opened on it is meant to go with it.
        g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
        g_object_unref(m_bus);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // A call, or the daemon's error as an exception.
    Reply call(const std::string& path, const char* interface, const char* method, GVariant* parameters,
               const GVariantType* reply = nullptr)
    {
        GError* error = nullptr;
        // NO_AUTO_START makes a call fail rather than have the bus activate another daemon once
        // this one is gone; the timeout is 20000 ms, and when a reply type is given GDBus turns a
        // reply of another type into an error. The floating parameters are consumed by the call.
        GVariant* answer = g_dbus_connection_call_sync(m_bus, secrets_name, path.c_str(), interface, method, parameters,
                                                       reply, G_DBUS_CALL_FLAGS_NO_AUTO_START, 20000, nullptr, &error);
        if (!answer) {
            const std::string text = error ? error->message : "no answer";
            g_clear_error(&error);
            throw std::runtime_error(fmt::format("gnome-keyring {}: {}", method, text));
        }
        return Reply(answer);
    }

    // A secret as the Secret Service's calls carry it, in this client's session.
    GVariant* secret(std::string_view value)
    {
        // The session is opened once per client, on the first secret. OpenSession with "plain" and
        // an empty input answers (vo): the algorithm's output, which is unused and freed, and the
        // session's path.
        if (m_session.empty()) {
            Reply opened = call(service_path, service_interface, "OpenSession",
                                g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"));
            GVariant* output = nullptr;
            const gchar* session = nullptr;
            // "&o" borrows the path from opened, so it is copied into m_session before opened is
            // freed at the end of this block.
            g_variant_get(opened.get(), "(v&o)", &output, &session);
            g_variant_unref(output);
            m_session = session;
        }
        // The (oayays) secret: session path, empty parameters (plain needs none), the value's
        // bytes and a content type. It is floating, and the caller's g_variant_new takes it
        // through "@".
        return g_variant_new("(o@ay@ays)", m_session.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                             g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1),
                             "text/plain");
    }

private:
    GDBusConnection* m_bus = nullptr;
    std::string m_session;
};

// Returns a floating a{ss} in the map's key order; the callers embed it with "{sv}" or "@a{ss}",
// which consumes it.
GVariant* attribute_dictionary(const std::map<std::string, std::string>& attributes)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [name, value] : attributes)
        g_variant_builder_add(&builder, "{ss}", name.c_str(), value.c_str());
    return g_variant_builder_end(&builder);
}

// g_variant_get_objv returns a shallow array whose strings live in the variant, so each is copied
// and only the array is freed; the caller unrefs paths afterwards.
std::vector<std::string> paths_of(GVariant* paths)
{
    std::vector<std::string> list;
    gsize count = 0;
    const gchar** objects = g_variant_get_objv(paths, &count);
    for (gsize i = 0; i < count; ++i)
        list.emplace_back(objects[i]);
    g_free(objects);
    return list;
}

}  // namespace

KeyringDaemon::KeyringDaemon(const std::string& bus_address, const std::filesystem::path& keyrings, KeyringStart start)
    : m_bus_address(bus_address)
{
    // Each daemon has a runtime folder of its own: an earlier one that is
    // still ending must not be taken for this one.
    static std::atomic<int> started = 0;
    // The counter is shared by every daemon of the process: the first gets run-0, the next run-1,
    // and so on.
    const auto runtime = keyrings / fmt::format("run-{}", started++);
    std::filesystem::create_directories(runtime);
    // The XDG base directory rules require the runtime folder to be the user's alone, mode 0700.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    // With an error code, exists() answers false on an unreadable path instead of throwing.
    std::error_code none;
    if (start == KeyringStart::NoKeyring && std::filesystem::exists(keyrings / "share" / "keyrings", none))
        throw std::runtime_error("a daemon without keyrings needs a folder without keyrings");

    // With an empty password the daemon would ask a prompter, which hangs
    // without a desktop.
    const bool unlocked = start == KeyringStart::Unlocked;
    // HOME and XDG_DATA_HOME put the keyrings under keyrings/share/keyrings, the folder checked
    // above. When unlocked, "test" with no line end is piped to stdin for --unlock.
    // GNOME_KEYRING_CONTROL is emptied so the daemon does not join one named in the environment,
    // and --daemonize makes the shell return once the daemon has forked, so its status reports the
    // start-up.
    const std::string script = fmt::format(
        "{3}env HOME='{0}' XDG_DATA_HOME='{0}/share' XDG_RUNTIME_DIR='{1}' DBUS_SESSION_BUS_ADDRESS='{2}' "
        "GNOME_KEYRING_CONTROL= gnome-keyring-daemon {4}--components=secrets --daemonize >/dev/null",
        keyrings.string(), runtime.string(), bus_address, unlocked ? "printf test | " : "",
        unlocked ? "--unlock " : "");
    std::string failure;
    auto outcome = run_command({"sh", "-c", script}, failure);
    if (!outcome || outcome->status != 0)
        throw std::runtime_error("gnome-keyring-daemon did not start: " + (outcome ? outcome->output : failure));
    // Up to 20 seconds for the daemon to claim its name on the bus.
    if (!wait_until([&] { return owns_secrets_name(bus_address); }, std::chrono::seconds(20)))
        throw std::runtime_error("gnome-keyring-daemon did not come onto the bus");
    // The reply holds "uint32 " followed by the number: 7 characters are skipped, so "uint32
    // 4242\n" gives 4242, with stol stopping at the line end. Without that text m_pid stays -1 and
    // the destructor does nothing.
    const std::string answer = ask_bus(bus_address, "GetConnectionUnixProcessID");
    const auto number = answer.find("uint32 ");
    if (number != std::string::npos)
        m_pid = static_cast<pid_t>(std::stol(answer.substr(number + 7)));
}

KeyringDaemon::~KeyringDaemon()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    // After SIGTERM, waits up to 20 seconds for the name to go free before SIGKILL.
    if (!wait_until([&] { return !owns_secrets_name(m_bus_address); }, std::chrono::seconds(20)))
        ::kill(m_pid, SIGKILL);
}

void KeyringDaemon::unlock(const std::string& collection, const std::string& password) const
{
    Client client(m_bus_address);
    // client.secret() opens the session before the outer call is made, as it is evaluated as an
    // argument; the unchecked reply is freed at once.
    client.call(service_path, internal_interface, "UnlockWithMasterPassword",
                g_variant_new("(o@(oayays))", collection.c_str(), client.secret(password)));
}

void KeyringDaemon::lock(const std::string& collection) const
{
    Client client(m_bus_address);
    const gchar* objects[] = {collection.c_str(), nullptr};
    // Lock answers (aoo): the objects locked and a prompt path, where "/" means no prompt was
    // needed; "&o" borrows from locked.
    Reply locked = client.call(service_path, service_interface, "Lock", g_variant_new("(^ao)", objects),
                               G_VARIANT_TYPE("(aoo)"));
    const gchar* prompt = nullptr;
    g_variant_get_child(locked.get(), 1, "&o", &prompt);
    if (std::string_view(prompt) != "/")
        throw std::runtime_error("gnome-keyring asked for a prompt to lock " + collection);
}

std::string KeyringDaemon::create_collection(const std::string& label, const std::string& password) const
{
    Client client(m_bus_address);
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string(label.c_str()));
    // Passing the builder's address to "a{sv}" ends the builder, so it needs no clearing.
    Reply created = client.call(service_path, internal_interface, "CreateWithMasterPassword",
                                g_variant_new("(a{sv}@(oayays))", &properties, client.secret(password)),
                                G_VARIANT_TYPE("(o)"));
    const gchar* collection = nullptr;
    g_variant_get(created.get(), "(&o)", &collection);
    // Copied into the returned string before created frees the borrowed path.
    return collection;
}

std::string KeyringDaemon::add_item(const std::string& collection, const std::map<std::string, std::string>& attributes,
                                    const std::string& secret) const
{
    Client client(m_bus_address);
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label", g_variant_new_string("test item"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                          attribute_dictionary(attributes));
    // The final FALSE asks CreateItem not to replace an item with the same attributes; the reply
    // (oo) is the item's path and a prompt path.
    Reply created = client.call(collection, "org.freedesktop.Secret.Collection", "CreateItem",
                                g_variant_new("(a{sv}@(oayays)b)", &properties, client.secret(secret), FALSE),
                                G_VARIANT_TYPE("(oo)"));
    const gchar* item = nullptr;
    const gchar* prompt = nullptr;
    g_variant_get(created.get(), "(&o&o)", &item, &prompt);
    if (std::string_view(prompt) != "/")
        throw std::runtime_error("gnome-keyring asked for a prompt to add an item to " + collection);
    return item;
}

std::vector<std::string> KeyringDaemon::items(const std::string& collection,
                                              const std::map<std::string, std::string>& attributes) const
{
    Client client(m_bus_address);
    Reply found = client.call(collection, "org.freedesktop.Secret.Collection", "SearchItems",
                              g_variant_new("(@a{ss})", attribute_dictionary(attributes)), G_VARIANT_TYPE("(ao)"));
    // g_variant_get_child_value returns a new reference, released once the paths are copied.
    GVariant* paths = g_variant_get_child_value(found.get(), 0);
    auto list = paths_of(paths);
    g_variant_unref(paths);
    return list;
}

std::map<std::string, std::string> KeyringDaemon::attributes(const std::string& item) const
{
    Client client(m_bus_address);
    Reply reply = client.call(item, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"),
                              G_VARIANT_TYPE("(v)"));
    GVariant* value = nullptr;
    // Properties.Get wraps the a{ss} in a variant; the names and values are borrowed, copied into
    // the map, and the inner value is then released.
    g_variant_get(reply.get(), "(v)", &value);
    std::map<std::string, std::string> attributes;
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    const gchar* name = nullptr;
    const gchar* text = nullptr;
    while (g_variant_iter_next(&iter, "{&s&s}", &name, &text))
        attributes.emplace(name, text);
    g_variant_unref(value);
    return attributes;
}

std::size_t KeyringDaemon::sessions() const
{
    Client client(m_bus_address);
    // Each session is a child node under the session path, so the children in its introspection
    // data are counted. This client opens no session for the call, so it does not count itself.
    Reply reply = client.call("/org/freedesktop/secrets/session", "org.freedesktop.DBus.Introspectable",
                              "Introspect", nullptr, G_VARIANT_TYPE("(s)"));
    const gchar* xml = nullptr;
    g_variant_get(reply.get(), "(&s)", &xml);
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &error);
    if (!node) {
        const std::string text = error ? error->message : "unreadable";
        g_clear_error(&error);
        throw std::runtime_error("gnome-keyring's sessions: " + text);
    }
    std::size_t count = 0;
    // The node array ends with a null entry and may itself be null when there are no sessions.
    for (GDBusNodeInfo** child = node->nodes; child && *child; ++child)
        ++count;
    g_dbus_node_info_unref(node);
    return count;
}

bool KeyringDaemon::on_bus() const
{
    return owns_secrets_name(m_bus_address);
}

}  // namespace zelmar::testing
