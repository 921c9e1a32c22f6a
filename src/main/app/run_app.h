#pragma once

// The program's start: the log, the site address, the language, the
// settings, start at login, then the framework with its plug-ins, state
// objects and handlers, built from the built-in context and run on this
// thread until the program quits.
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

#include "base/result.h"
#include "base/url.h"
#include "framework/app.h"
#include "framework/backend.h"
#include "platform/languages.h"

namespace zelmar::app {

inline constexpr int start_failure_exit_code = 101;

// Makes the framework's backend for the context; main thread.
using BackendFactory = std::function<Result<std::shared_ptr<framework::Backend>>(const framework::Context&)>;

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
    BackendFactory make_backend;
};

// The site address from the value of ZELMAR_SITE_URL: the built-in address
// when the variable is not set or not UTF-8; otherwise the value exactly as
// set, which must parse as an absolute URL ("ZELMAR_SITE_URL must be an
// absolute URL: {the parser's failure}"). Any scheme is accepted.
Result<Url> site_address(const std::optional<std::string>& value);

// The window-state service follows and restores the window "main" alone.
bool track_window_state(std::string_view label);

// Everything before the framework's build: the builder with its plug-ins,
// state objects and handlers, and the context it is built from.
struct PreparedStart {
    framework::AppBuilder builder;
    framework::Context context;
};

// The steps up to the application context, or the exit code of a start that
// failed on the way (its message written to standard error).
std::expected<PreparedStart, int> prepare_start(const StartUpInputs& inputs);

// The whole start: prepared, built and run; the exit code the program ends
// with.
int start_up(const StartUpInputs& inputs);

// The program: start_up with this process's environment, command line and
// log file, then the end of the process with its code.
[[noreturn]] void run_app(int argc, char** argv, BackendFactory make_backend);

}  // namespace zelmar::app
