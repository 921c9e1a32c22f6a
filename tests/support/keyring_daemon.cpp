#include "support/keyring_daemon.h"

#include <atomic>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "support/command.h"
#include "support/program.h"


namespace zelmar::testing {

namespace {

bool owns_secrets_name(const std::string& bus_address)
{
    std::string failure;
    auto outcome = run_command({"dbus-send", "--bus=" + bus_address, "--print-reply", "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                "string:org.freedesktop.secrets"},
                               failure);
    return outcome && outcome->status == 0 && outcome->output.find("boolean true") != std::string::npos;
}

}  // namespace

KeyringDaemon::KeyringDaemon(const std::string& bus_address, const std::filesystem::path& keyrings)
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
        "printf test | env HOME='{0}' XDG_DATA_HOME='{0}/share' XDG_RUNTIME_DIR='{1}' DBUS_SESSION_BUS_ADDRESS='{2}' "
        "GNOME_KEYRING_CONTROL= gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null",
        keyrings.string(), runtime.string(), bus_address);
    std::string failure;
    auto outcome = run_command({"sh", "-c", script}, failure);
    if (!outcome || outcome->status != 0)
        throw std::runtime_error("gnome-keyring-daemon did not start: " + (outcome ? outcome->output : failure));
    if (!wait_until([&] { return owns_secrets_name(bus_address); }, std::chrono::seconds(20)))
        throw std::runtime_error("gnome-keyring-daemon did not come onto the bus");
}

}  // namespace zelmar::testing
