#pragma once

// The updater plug-in: the desktop's part of self-update, which puts a
// verified package in the running program's place and starts it again. On
// this platform the package is the program's executable: it replaces the
// running executable whole (a crash at any moment leaves the old file or the
// new one), then the application's pre-exit clean-up runs (it gives up the
// single-instance socket, so that the new program becomes the first
// instance), and only then the new program starts with this start's
// arguments, and this process ends with exit code 0.
//
// The plug-in registers its UpdateInstaller in the state registry
// (app.state<UpdateInstaller>()).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/app.h"
#include "platform/os_services.h"

namespace zelmar::framework {

// The error of an install whose new program is in place but could not be
// started (the reason is logged): the update is done, and only a start by
// the user is left.
inline constexpr std::string_view installed_start_again_text = "installed; start the program again";

class UpdateInstaller {
public:
    virtual ~UpdateInstaller() = default;
    // Installs `package`, checked already, and ends the process: it returns
    // only on failure. Errors: "invalid updater binary format" for a package
    // that is no executable of this platform, the program's file that cannot
    // be replaced (a folder the user may not write), and
    // installed_start_again_text when the new program cannot be started. Any
    // thread; the main thread must not be waiting on the caller, since the
    // clean-up runs there.
    virtual Status install(std::string_view package) = 0;

    // Removes what an install cut short (the process killed while it wrote
    // the new program) left beside the program: only the temporary files of
    // the installer's own name pattern that no writer holds locked (a write
    // under way, in whichever process, container or host, holds its file).
    // Any thread but the main one; it reads the program's folder.
    virtual void remove_leftovers() = 0;
};

struct UpdaterOptions {
    // The file to replace: the running executable when none, as the system
    // names it at set-up (before any replacement).
    std::optional<std::filesystem::path> executable;
    // The new program's arguments, argv[0] first: this start's when none.
    std::optional<std::vector<std::string>> argv;
    // Ends the process: standard output flushed, then _exit, when none (the
    // process's other threads are still running; no destructor may run).
    std::function<void(int code)> end_process;
};

// Whether `bytes` start as an executable of the processor this build is for
// (a 64-bit ELF file of the same machine).
bool is_native_executable(std::string_view bytes);

class Updater final : public Plugin {
public:
    // `os` gives the running executable, this start and the start of the
    // new program, where the options do not.
    explicit Updater(UpdaterOptions options = {}, platform::OsServices os = platform::os_services());
    std::string name() const override { return "updater"; }
    Status setup(AppHandle& app) override;

private:
    UpdaterOptions m_options;
    platform::OsServices m_os;
};

}  // namespace zelmar::framework
