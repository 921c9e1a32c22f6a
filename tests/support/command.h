#pragma once

// Runs a helper program of the tests (secret-tool, xdotool) to its end and
// takes what it said.

#include <optional>
#include <string>
#include <vector>

namespace zelmar::testing {

// The null-ended pointer list of texts (argv, envp) for exec and spawn; the
// texts must outlive it.
std::vector<char*> c_strings(std::vector<std::string>& texts);

struct CommandOutcome {
    // The exit code, or 128 plus the signal that ended it.
    int status = 0;
    // Standard output and standard error together.
    std::string output;
};

// Looks the program (arguments[0]) up on PATH and runs it in this process's
// environment; none, with the reason in `failure`, when it could not start.
std::optional<CommandOutcome> run_command(const std::vector<std::string>& arguments, std::string& failure);

}  // namespace zelmar::testing
