#pragma once

// The program's start, going on from the early start (the log, the site
// address, the language, the settings, start at login, the single-instance
// claim: see early_start/early_start.h): the framework with its plug-ins,
// state objects and handlers, built from the built-in context and run on
// this thread until the program quits.
//
// Start-up failures write their message to standard error (not to the log)
// and end the process with start_failure_exit_code.

#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "app/early_start/early_start.h"
#include "base/result.h"
#include "framework/app.h"
#include "framework/backend.h"
#include "framework/services.h"
#include "platform/credential_store.h"
#include "platform/launcher_entry.h"
#include "platform/pcsc.h"
#include "platform/os_services.h"

namespace zelmar::app {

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

// The steps from the early start up to the application context, which
// take the early start's claim over; or start_failure_exit_code for a start
// that fails on the way (its message written to standard error).
std::expected<PreparedStart, int> prepare_start(LaunchedStart launched);

// The whole start: prepared, the desktop's services added after the
// plug-ins above, built and run; the exit code the program ends with.
int start_up(LaunchedStart launched, const DesktopFactory& make_desktop);

// The program, going on from what the executable did before it loaded the
// program: its own logger on the early start's log file, start_up, then the
// end of the process with its code.
[[noreturn]] void run_app(LaunchedStart launched, const DesktopFactory& make_desktop);

}  // namespace zelmar::app
