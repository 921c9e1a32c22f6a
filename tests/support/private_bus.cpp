/*
 * Runs a dbus-daemon of its own for a test and learns its address from the daemon's stdout. With
 * standard activation the daemon uses the system's session configuration; otherwise a
 * configuration is written into a temporary folder held by the object, with no service folder or
 * only the given one, a policy letting any client own any name and eavesdrop. start reads the
 * printed address through a pipe, and the destructor ends the daemon with SIGTERM and reaps it.
 */
#include "support/private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "fakes/temp_folder.h"
#include "support/command.h"

extern char** environ;

namespace zelmar::testing {

namespace {

// The session bus's rules without its service folders, and with the one
// given, if any.
std::string session_config(const std::filesystem::path& services)
{
    // unix:tmpdir=/tmp has the daemon make a fresh socket under /tmp, and EXTERNAL authenticates
    // clients by their process credentials.
    return fmt::format(R"XML(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  {}
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)XML",
                       services.empty() ? std::string() : "<servicedir>" + services.string() + "</servicedir>");
}

}  // namespace

PrivateBus::PrivateBus(Activation activation)
{
    // Activation::None is a configured bus with no service folder at all, so a call to a name
    // nobody owns fails instead of starting a service.
    if (activation == Activation::None)
        start_configured({});
    else
        start("--session");
}

PrivateBus::PrivateBus(const std::filesystem::path& services)
{
    start_configured(services);
}

void PrivateBus::start_configured(const std::filesystem::path& services)
{
    m_config = std::make_unique<TempFolder>();
    const auto config = m_config->path() / "session.conf";
    // The temporary stream is flushed and closed at the end of this statement, before the daemon
    // reads the file.
    std::ofstream(config) << session_config(services);
    start("--config-file=" + config.string());
}

void PrivateBus::start(const std::string& configuration)
{
    // --nofork keeps the spawned pid the daemon itself, so the destructor's signal and waitpid
    // reach it; --print-address=1 writes the address to fd 1, which is the pipe.
    std::vector<std::string> arguments{"dbus-daemon", "--nofork", "--nopidfile", "--print-address=1", configuration};
    int output[2];
    // O_CLOEXEC keeps both pipe ends out of the daemon; the dup2 onto its stdout is the only copy
    // it keeps.
    if (::pipe2(output, O_CLOEXEC) != 0)
        throw std::runtime_error("private bus: no pipe");
    std::vector<char*> argv = c_strings(arguments);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    int spawned = posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    if (spawned != 0) {
        ::close(output[0]);
        m_pid = -1;
        throw std::runtime_error(fmt::format("private bus: dbus-daemon could not be started: {}", std::strerror(spawned)));
    }
    // The daemon prints its address, one line, once it listens.
    std::string line;
    char c = 0;
    for (;;) {
        pollfd waiting{output[0], POLLIN, 0};
        // Each byte may wait up to 20 seconds; a time-out, an error, end of file or the newline
        // ends the read with what was gathered so far.
        int ready = ::poll(&waiting, 1, 20000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || ::read(output[0], &c, 1) != 1 || c == '\n')
            break;
        line.push_back(c);
    }
    ::close(output[0]);
    if (line.empty())
        throw std::runtime_error("private bus: dbus-daemon gave no address");
    m_address = line;
}

PrivateBus::~PrivateBus()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    // Only interruption by a signal retries; reaping the daemon leaves no zombie behind.
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace zelmar::testing
