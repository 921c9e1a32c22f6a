/*
 * Runs gcr-prompter for tests on a virtual X display: the constructor starts Xvfb, reads the
 * display number it picked, and writes a D-Bus service file under a temporary folder that starts
 * the prompter on that display, for a bus that reads services(). Dialogs are found and driven with
 * xdotool on that display: dialog_windows lists the visible prompter windows, and the entry
 * methods focus the first one and send it keys. PromptCalls stands apart: it connects to a bus,
 * becomes a monitor of calls on the Secret Service's Prompt interface, and counts Prompt and
 * Dismiss calls from a filter on the connection.
 */
#include "support/keyring_prompter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "fakes/temp_folder.h"
#include "support/command.h"
#include "support/program.h"

// The parent's environment, passed to Xvfb unchanged.
extern char** environ;

namespace zelmar::testing {

namespace {

constexpr const char* prompter = "/usr/libexec/gcr-prompter";

// Starts Xvfb on a free display; its number, read from the descriptor
// that Xvfb writes it to once it listens.
pid_t start_xvfb(std::string& display)
{
    // Both ends are close-on-exec so other children never inherit them; the dup2 to descriptor 3
    // in the child makes a copy without that flag, so Xvfb keeps it across exec.
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0)
        throw std::runtime_error("keyring prompter: no pipe");
    // -displayfd 3 lets Xvfb choose a free display and write its number and a line end to
    // descriptor 3 once it listens.
    std::vector<std::string> arguments{"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"};
    std::vector<char*> argv = c_strings(arguments);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    if (spawned != 0) {
        ::close(output[0]);
        throw std::runtime_error(
            fmt::format("keyring prompter: Xvfb could not be started: {}", std::strerror(spawned)));
    }
    std::string number;
    char c = 0;
    // One byte at a time until a line end, end of pipe, error or 30 seconds without a byte; a poll
    // cut short by a signal is retried. Xvfb writing "99\n" gives display ":99".
    for (;;) {
        pollfd waiting{output[0], POLLIN, 0};
        const int ready = ::poll(&waiting, 1, 30000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || ::read(output[0], &c, 1) != 1 || c == '\n')
            break;
        number.push_back(c);
    }
    ::close(output[0]);
    // Nothing read: Xvfb is ended and reaped before the error so no process is left behind.
    if (number.empty()) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        throw std::runtime_error("keyring prompter: Xvfb gave no display");
    }
    display = ":" + number;
    return pid;
}

}  // namespace

KeyringPrompter::KeyringPrompter() : m_folder(std::make_unique<TempFolder>())
{
    // Checked before Xvfb starts, so a missing prompter leaves nothing to clean up.
    if (::access(prompter, X_OK) != 0)
        throw std::runtime_error(fmt::format("keyring prompter: {} is not installed (Debian's gcr)", prompter));
    m_xvfb = start_xvfb(m_display);
    m_services = m_folder->path() / "services";
    std::filesystem::create_directories(m_services);
    // As a desktop's session bus starts it, on the display of the test.
    std::ofstream(m_services / "org.gnome.keyring.SystemPrompter.service")
        << fmt::format("[D-BUS Service]\nName=org.gnome.keyring.SystemPrompter\n"
                       "Exec=/usr/bin/env DISPLAY={} NO_AT_BRIDGE=1 {}\n",
                       m_display, prompter);
}

KeyringPrompter::~KeyringPrompter()
{
    if (m_xvfb <= 0)
        return;
    ::kill(m_xvfb, SIGTERM);
    // Reaps Xvfb, retrying when a signal interrupts the wait, so no zombie is left.
    while (::waitpid(m_xvfb, nullptr, 0) < 0 && errno == EINTR) {
    }
}

const std::filesystem::path& KeyringPrompter::services() const
{
    return m_services;
}

std::vector<std::string> KeyringPrompter::dialog_windows() const
{
    std::string failure;
    auto found = run_command({"env", "DISPLAY=" + m_display, "xdotool", "search", "--onlyvisible", "--class",
                              "Gcr-prompter"},
                             failure);
    if (!found)
        throw std::runtime_error("keyring prompter: " + failure);
    // None found: status 1.
    std::istringstream lines(found->status == 0 ? found->output : std::string());
    std::vector<std::string> windows;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty())
            windows.push_back(line);
    }
    return windows;
}

std::size_t KeyringPrompter::dialogs() const
{
    return dialog_windows().size();
}

bool KeyringPrompter::wait_dialogs(std::size_t count, std::chrono::milliseconds timeout) const
{
    // At least count, so a test waiting for one dialog also passes when two are shown.
    return wait_until([&] { return dialogs() >= count; }, timeout);
}

std::string KeyringPrompter::dialog() const
{
    auto windows = dialog_windows();
    if (windows.empty())
        throw std::runtime_error("keyring prompter: no dialog is shown");
    // The first window in xdotool's output order.
    return windows.front();
}

void KeyringPrompter::keys(const std::string& window, const std::vector<std::string>& actions) const
{
    // windowfocus --sync waits until the window has focus; the actions follow in the same xdotool
    // command, so the keys go only after focusing.
    std::vector<std::string> command{"env", "DISPLAY=" + m_display, "xdotool", "windowfocus", "--sync", window};
    command.insert(command.end(), actions.begin(), actions.end());
    std::string failure;
    auto sent = run_command(command, failure);
    if (!sent || sent->status != 0)
        throw std::runtime_error("keyring prompter: the keys were not sent: " + (sent ? sent->output : failure));
}

namespace {

// The password's keys, one by one: xdotool's `type` remaps keys on the fly,
// which the dialog may read before the new map (a wrong password).
std::vector<std::string> password_keys(const std::string& password)
{
    // Each character is sent as a key name, and a letter or digit is its own key name: "test"
    // gives t, e, s, t. Other characters would need names of their own, so they are refused.
    std::vector<std::string> keys;
    for (char c : password) {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            throw std::runtime_error("keyring prompter: a password of letters and digits only");
        keys.emplace_back(1, c);
    }
    return keys;
}

}  // namespace

void KeyringPrompter::enter_password(const std::string& password) const
{
    // 50 ms between keys.
    std::vector<std::string> actions{"key", "--delay", "50"};
    for (auto& key : password_keys(password))
        actions.push_back(std::move(key));
    actions.push_back("Return");
    keys(dialog(), actions);
}

void KeyringPrompter::enter_new_password(const std::string& password) const
{
    // The new-password dialog takes the password, Tab, the password again and Return: "ab" gives
    // key --delay 50 a b Tab a b Return.
    std::vector<std::string> actions{"key", "--delay", "50"};
    for (int field = 0; field < 2; ++field) {
        for (auto& key : password_keys(password))
            actions.push_back(std::move(key));
        actions.push_back(field == 0 ? "Tab" : "Return");
    }
    keys(dialog(), actions);
}

void KeyringPrompter::dismiss() const
{
    keys(dialog(), {"key", "Escape"});
}

PromptCalls::PromptCalls(const std::string& bus_address)
{
    GError* error = nullptr;
    // A connection of its own to the address, authenticated as a client and registered on the bus
    // as a message bus connection.
    m_bus = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!m_bus) {
        const std::string text = error ? error->message : "no bus";
        g_clear_error(&error);
        throw std::runtime_error("prompt calls: " + text);
    }
    // On the connection's own thread. A monitored call is only heard: one
    // passed on would be answered, and a monitor that sends is put off the bus.
    m_filter = g_dbus_connection_add_filter(
        m_bus,
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) -> GDBusMessage* {
            // Replies, signals and outgoing messages pass through untouched; only incoming method
            // calls are counted.
            if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
                return message;
            auto* self = static_cast<PromptCalls*>(data);
            const gchar* name = g_dbus_message_get_member(message);
            const std::string_view member = name ? name : "";
            if (member == "Prompt")
                ++self->m_shown;
            else if (member == "Dismiss")
                ++self->m_dismissed;
            // A filter that drops a message must release the reference it was given; returning
            // null drops it.
            g_object_unref(message);
            return nullptr;
        },
        this, nullptr);
    // Only method calls on the Prompt interface are heard; BecomeMonitor's flags must be 0. The
    // filter is added first so that no call after monitoring starts is missed.
    const gchar* rules[] = {"type='method_call',interface='org.freedesktop.Secret.Prompt'", nullptr};
    GVariant* monitoring = g_dbus_connection_call_sync(m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                                       g_variant_new("(^asu)", rules, 0u), nullptr,
                                                       G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
    if (!monitoring) {
        const std::string text = error ? error->message : "refused";
        g_clear_error(&error);
        // The destructor does not run after a throw here, so the filter and connection are undone
        // by hand.
        g_dbus_connection_remove_filter(m_bus, m_filter);
        g_object_unref(m_bus);
        throw std::runtime_error("prompt calls: the bus does not let it listen: " + text);
    }
    g_variant_unref(monitoring);
}

PromptCalls::~PromptCalls()
{
    // The filter holds this object's address, so it is removed before the connection goes.
    g_dbus_connection_remove_filter(m_bus, m_filter);
    g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
    g_object_unref(m_bus);
}

}  // namespace zelmar::testing
