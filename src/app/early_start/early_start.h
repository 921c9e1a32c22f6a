#pragma once

// The early start: a start's steps up to the single-instance claim (the log,
// the site address, the language, the settings, start at login) and the
// claim. Every start runs them, a later start too, so the zelmar-desktop
// executable runs them itself (see app/launcher/): they need nothing of the
// desktop. A later start ends there; the first instance hands what they left
// to the program it loads as plain data (LaunchedStart), from which the
// program makes objects of its own (its logger, its listener).
//
// Start-up failures write their message to standard error (not to the log)
// and end the start with start_failure_exit_code.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/url.h"
#include "core/i18n/lang.h"
#include "core/settings.h"
#include "platform/instance_claim.h"
#include "platform/languages.h"

namespace zelmar::app {

inline constexpr int start_failure_exit_code = 101;

// Writes a start-up failure's message to standard error.
void report_start_failure(std::string_view message);

// The same for a failure to build the app: "error while building the Zelmar
// desktop app: {reason}".
void report_build_failure(std::string_view reason);

// This process's environment variables.
platform::EnvironmentReader process_environment();

// The site address from the value of ZELMAR_SITE_URL: the built-in address
// when the variable is not set or not UTF-8; otherwise the value exactly as
// set, which must parse as an absolute URL ("ZELMAR_SITE_URL must be an
// absolute URL: {the parser's failure}"). Any scheme is accepted.
Result<Url> site_address(const std::optional<std::string>& value);

// What the early start takes from outside the program.
struct EarlyInputs {
    // Reads an environment variable's bytes; none when it is not set.
    platform::EnvironmentReader environment;
    // The command line, the program's path first.
    std::vector<std::string> args;
    // Installs the process's logger; the file it writes to (none for a
    // logger of no file).
    std::function<std::filesystem::path()> start_logging;
};

// What the steps before the claim found: the site address, the language,
// the settings (start at login registered when due) and whether this is a
// start at login.
struct EarlySteps {
    Url site;
    i18n::Lang lang;
    Settings settings;
    bool at_login = false;
};

// What the early start of the first instance hands the program, as values
// alone (no object whose code lies in the executable): the steps' results,
// the log file, and the single-instance claim with the later starts that
// came before the program took it.
struct LaunchedStart {
    EarlySteps steps;
    // The log file the early start wrote to; the program's own logger
    // writes there too. Empty: none.
    std::filesystem::path log_file;
    platform::ReleasedClaim claim;
};

// The early start of the first instance, from its claim to its hand-over.
class EarlyStart {
public:
    // The early steps, their record in the log, then the claim of the single
    // instance. The first instance's start; or the exit code of a start that
    // ends here: 0 for a later start, handed to the running instance (and
    // logged), start_failure_exit_code for one that failed on the way.
    static std::expected<EarlyStart, int> run(const EarlyInputs& inputs);

    // The start as plain data. The claim's listener stops first: the later
    // starts it took are handed on with its socket, and those that come
    // meanwhile wait for the next listener. Once.
    LaunchedStart hand_over() &&;

private:
    EarlyStart(EarlySteps steps, std::filesystem::path log_file, std::unique_ptr<platform::InstanceListener> listener);

    EarlySteps m_steps;
    std::filesystem::path m_log_file;
    std::unique_ptr<platform::InstanceListener> m_listener;
};

}  // namespace zelmar::app
