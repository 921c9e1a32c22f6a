#pragma once

// A program (the real one, or another for comparison) started as its own
// process in a home of its own (HOME and the XDG folders in a temporary
// folder), inside the display and D-Bus session that the caller runs in
// (xvfb-run, dbus-run-session).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/temp_folder.h"

namespace zelmar::testing {

using namespace std::chrono_literals;

// A home that several starts of the program share, as one user's session.
class ProgramHome {
public:
    ProgramHome();

    const std::filesystem::path& path() const { return m_folder.path(); }
    std::filesystem::path data() const { return path() / "data"; }
    std::filesystem::path config() const { return path() / "config"; }
    std::filesystem::path log_file() const { return data() / "Zelmar" / "logs" / "zelmar.log"; }
    std::filesystem::path settings_file() const { return data() / "Zelmar" / "desktop-settings.json"; }

    // The environment of a start: this home, the session's display and bus,
    // no smart-card service (PCSCLITE_CSOCK_NAME names a socket that is not
    // there), and `extra` (a value of none leaves the variable out).
    std::vector<std::string> environment(const std::map<std::string, std::optional<std::string>>& extra) const;

private:
    TempFolder m_folder;
};

class Program {
public:
    // Starts `executable` with `args` after its path; check started().
    Program(const ProgramHome& home, const std::filesystem::path& executable, std::vector<std::string> args,
            std::map<std::string, std::optional<std::string>> extra);
    // Ends a program still running (SIGTERM, then SIGKILL).
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // False, with the reason in error_output(), when it could not be started.
    bool started() const { return m_pid >= 0; }
    pid_t pid() const { return m_pid; }

    // The exit code once it has ended by itself, or none on time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 30s);
    bool running();

    // What it wrote to standard error so far.
    std::string error_output() const;

private:
    TempFolder m_output;
    std::filesystem::path m_stderr;
    std::string m_spawn_error;
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

// What a log file gains from the moment this is made: the lines of the
// starts that follow, apart from those of earlier starts in the same home.
class LogTail {
public:
    explicit LogTail(std::filesystem::path file);

    // The text added since.
    std::string text() const;
    // Waits until the added text holds `needle`; false on time-out, or once
    // the program has ended without writing it.
    bool wait_for(std::string_view needle, Program& program, std::chrono::milliseconds timeout = 60s) const;

private:
    std::filesystem::path m_file;
    std::uintmax_t m_start = 0;
};

}  // namespace zelmar::testing
