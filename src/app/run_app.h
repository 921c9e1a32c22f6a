#pragma once

// The program's start: the log, the site address, the language, the
// settings, start at login, the single instance (a later start hands over and
// ends there), then the framework with its plug-ins, state objects and
// handlers, built from the built-in context and run on this thread until the
// program quits.
//
// Start-up failures write their message to standard error (not to the log)
// and end the process with start_failure_exit_code.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "base/url.h"
#include "framework/app.h"
#include "framework/backend.h"
#include "framework/services.h"
#include "core/i18n/lang.h"
#include "core/settings.h"
#include "platform/credential_store.h"
#include "platform/languages.h"
#include "platform/launcher_entry.h"
#include "platform/pcsc.h"
#include "platform/instance_claim.h"
#include "platform/os_services.h"

namespace zelmar::app {

inline constexpr int start_failure_exit_code = 101;

// Writes a start-up failure's message to standard error.
void report_start_failure(std::string_view message);

// The same for a failure to build the app: "error while building the Zelmar
// desktop app: {reason}".
void report_build_failure(std::string_view reason);

// What the desktop gives the program: the framework's backend, the plug-in
// services of dialogs, toasts and the opener, the launcher entry that the
// taskbar badge's count goes to (registered when given), the credential
// store that keeps the program's secrets (registered as a state object), and
// the smart-card service whose readers the workstation watches (registered
// when given).
struct Desktop {
    std::shared_ptr<framework::Backend> backend;
    std::shared_ptr<framework::Dialogs> dialogs;
    std::shared_ptr<framework::Toasts> toasts;
    std::shared_ptr<framework::Opener> opener;
    std::shared_ptr<platform::LauncherEntry> launcher_entry;
    std::shared_ptr<platform::CredentialStore> credentials;
    std::shared_ptr<platform::Pcsc> smart_cards;
};

// Makes the desktop for the context; main thread. An error ends the start as
// a failed build.
using DesktopFactory = std::function<Result<Desktop>(const framework::Context&)>;

// What start-up takes from outside the program; run_app fills it from the
// process.
struct StartUpInputs {
    // Reads an environment variable's bytes; none when it is not set.
    platform::EnvironmentReader environment;
    // The command line, the program's path first.
    std::vector<std::string> args;
    // Installs the process's logger. The program's: the log file, echoed to
    // standard error, with the toolkit's records routed into it.
    std::function<void()> start_logging;
    DesktopFactory make_desktop;
};

// The steps before the single-instance claim: the log, the site address,
// the language, the settings, start at login (registered when due) and the
// start's record in the log; or the exit code of a start that fails on the
// way (start_failure_exit_code, its message written to standard error).
struct EarlySteps {
    Url site;
    i18n::Lang lang;
    Settings settings;
    bool at_login = false;
};
std::expected<EarlySteps, int> early_steps(const StartUpInputs& inputs);

// What the zelmar-desktop executable did before it loaded the program: the
// early steps (the log file is open in the executable's own log facade,
// through its logger) and the single-instance claim.
struct LaunchedStart {
    EarlySteps steps;
    log::Logger* log = nullptr;
    platform::ClaimedInstance* claim = nullptr;
};

// This process's environment variables.
platform::EnvironmentReader process_environment();

// The site address from the value of ZELMAR_SITE_URL: the built-in address
// when the variable is not set or not UTF-8; otherwise the value exactly as
// set, which must parse as an absolute URL ("ZELMAR_SITE_URL must be an
// absolute URL: {the parser's failure}"). Any scheme is accepted.
Result<Url> site_address(const std::optional<std::string>& value);

// The window-state service follows and restores the window "main" alone.
bool track_window_state(std::string_view label);

// Everything before the framework's build: the builder with its state
// objects, handlers and the plug-ins that need no desktop (the single
// instance, claimed already, deep links, window state), and the context it is
// built from.
struct PreparedStart {
    framework::AppBuilder builder;
    framework::Context context;
    // The system's forms that the plug-ins were handed; the ones added at
    // the build get the same.
    platform::OsServices os;
};

// The steps up to the application context, or the exit code of a start that
// ends on the way: 0 for a later start, handed to the running instance once
// the settings and start at login are done, before anything of the desktop
// is made; start_failure_exit_code for a failure (its message written to
// standard error). With a launched start, its early steps and its claim are
// taken instead.
std::expected<PreparedStart, int> prepare_start(const StartUpInputs& inputs, LaunchedStart* launched = nullptr);

// The whole start: prepared, the desktop's services added after the
// plug-ins above, built and run; the exit code the program ends with.
int start_up(const StartUpInputs& inputs, LaunchedStart* launched = nullptr);

// The program: start_up with this process's environment, command line and
// log file (or what the executable did before it loaded the program), then
// the end of the process with its code.
[[noreturn]] void run_app(int argc, char** argv, DesktopFactory make_desktop, LaunchedStart* launched = nullptr);

}  // namespace zelmar::app
