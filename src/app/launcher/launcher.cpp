// The zelmar-desktop executable. It runs a start's steps up to the
// single-instance claim (the log, the site address, the language, the
// settings, start at login) and claims: a later start hands its command line,
// folder and activation token to the running instance and ends with 0, having
// loaded no more than the C and C++ runtimes. The program itself (GTK, WebKit
// and the rest, a few hundred shared libraries whose loading costs a start
// many times the hand-over) is a shared module carried in this executable's
// own bytes, so that the program stays one file that an update replaces
// whole; only the first instance loads it (see program_module.h), and the
// program goes on from the steps run here, with the claim made here, both
// handed to it as plain data (see app/early_start/early_start.h).

#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/early_start/early_start.h"
#include "app/launcher/program_entry.h"
#include "app/launcher/program_module.h"
#include "core/file_logger.h"

namespace {

using namespace zelmar;

[[noreturn]] void fail_start(std::string_view message)
{
    app::report_build_failure(message);
    std::_Exit(app::start_failure_exit_code);
}

ZelmarProgramMain* load_program()
{
    auto program = launcher::load_program_module();
    if (!program)
        fail_start("the program cannot be loaded: " + program.error().text);
    auto* entry = reinterpret_cast<ZelmarProgramMain*>(::dlsym(*program, ZELMAR_PROGRAM_ENTRY));
    if (!entry)
        fail_start(std::string("the program cannot be loaded: ") + ::dlerror());
    return entry;
}

}  // namespace

int main(int argc, char** argv)
{
    auto early = app::EarlyStart::run(app::EarlyInputs{
        .environment = app::process_environment(),
        .args = std::vector<std::string>(argv, argv + argc),
        .start_logging =
            [] {
                auto path = log_file_path();
                init_file_logger(path, StderrEcho::On);
                return path;
            },
    });
    if (!early)
        return early.error();
    auto* entry = load_program();
    static app::LaunchedStart launched = std::move(*early).hand_over();
    entry(&launched);
}
