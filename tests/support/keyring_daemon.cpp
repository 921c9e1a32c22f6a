#include "support/keyring_daemon.h"

#include <signal.h>

#include <atomic>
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

// What the bus daemon answers about the name org.freedesktop.secrets.
std::string ask_bus(const std::string& bus_address, const char* method)
{
    std::string failure;
    auto outcome =
        run_command({"dbus-send", "--bus=" + bus_address, "--print-reply", "--dest=org.freedesktop.DBus",
                     "/org/freedesktop/DBus", std::string("org.freedesktop.DBus.") + method, "string:" + std::string(secrets_name)},
                    failure);
    return outcome && outcome->status == 0 ? outcome->output : std::string();
}

bool owns_secrets_name(const std::string& bus_address)
{
    return ask_bus(bus_address, "NameHasOwner").find("boolean true") != std::string::npos;
}

// A call on a connection of the caller's, or the daemon's error as text.
GVariant* call(GDBusConnection* bus, const char* path, const char* interface, const char* method, GVariant* parameters,
               const GVariantType* reply)
{
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(bus, secrets_name, path, interface, method, parameters, reply,
                                                   G_DBUS_CALL_FLAGS_NO_AUTO_START, 20000, nullptr, &error);
    if (!answer) {
        const std::string text = error ? error->message : "no answer";
        g_clear_error(&error);
        throw std::runtime_error(fmt::format("gnome-keyring {}: {}", method, text));
    }
    return answer;
}

}  // namespace

KeyringDaemon::KeyringDaemon(const std::string& bus_address, const std::filesystem::path& keyrings, KeyringStart start)
    : m_bus_address(bus_address)
{
    // Each daemon has a runtime folder of its own: an earlier one that is
    // still ending must not be taken for this one.
    static std::atomic<int> started = 0;
    const auto runtime = keyrings / fmt::format("run-{}", started++);
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);

    // With an empty password the daemon would ask a prompter, which hangs
    // without a desktop.
    const std::string script = fmt::format(
        "{3}env HOME='{0}' XDG_DATA_HOME='{0}/share' XDG_RUNTIME_DIR='{1}' DBUS_SESSION_BUS_ADDRESS='{2}' "
        "GNOME_KEYRING_CONTROL= gnome-keyring-daemon {4}--components=secrets --daemonize >/dev/null",
        keyrings.string(), runtime.string(), bus_address, start == KeyringStart::Unlocked ? "printf test | " : "",
        start == KeyringStart::Unlocked ? "--unlock " : "");
    std::string failure;
    auto outcome = run_command({"sh", "-c", script}, failure);
    if (!outcome || outcome->status != 0)
        throw std::runtime_error("gnome-keyring-daemon did not start: " + (outcome ? outcome->output : failure));
    if (!wait_until([&] { return owns_secrets_name(bus_address); }, std::chrono::seconds(20)))
        throw std::runtime_error("gnome-keyring-daemon did not come onto the bus");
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
    if (!wait_until([&] { return !owns_secrets_name(m_bus_address); }, std::chrono::seconds(20)))
        ::kill(m_pid, SIGKILL);
}

void KeyringDaemon::unlock_login() const
{
    std::string failure;
    GDBusConnection* bus = connect_to_bus(m_bus_address, failure);
    if (!bus)
        throw std::runtime_error("no bus to unlock the keyring on: " + failure);
    try {
        // The password travels in a session of this connection's: the plain
        // one, as the daemon's own tools use.
        GVariant* opened = call(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                                g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"));
        GVariant* output = nullptr;
        const gchar* session = nullptr;
        g_variant_get(opened, "(v&o)", &output, &session);
        g_variant_unref(output);
        constexpr std::string_view password = "test";
        GVariant* secret = g_variant_new(
            "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
        GVariant* unlocked = call(bus, "/org/freedesktop/secrets",
                                  "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                                  g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret),
                                  nullptr);
        g_variant_unref(unlocked);
        g_variant_unref(opened);
    } catch (...) {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        throw;
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

}  // namespace zelmar::testing
