// The zelmar-desktop executable. It runs a start's steps up to the
// single-instance claim (the log, the site address, the language, the
// settings, start at login) and claims: a later start hands its command line,
// folder and activation token to the running instance and ends with 0, having
// loaded no more than the C and C++ runtimes. The program itself (GTK, WebKit
// and the rest, a few hundred shared libraries whose loading costs a start
// many times the hand-over) is a shared module carried in this executable's
// own bytes, so that the program stays one file that an update replaces
// whole; only the first instance loads it (see program_module.h), and the
// program goes on from the steps run here, with the claim made here.

#include <dlfcn.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/log.h"
#include "app/run_app.h"
#include "core/config.h"
#include "core/file_logger.h"
#include "app/launcher/program_entry.h"
#include "app/launcher/program_module.h"
#include "platform/folders.h"
#include "platform/launcher_claim.h"
#include "platform/instance_claim.h"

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
    log::Logger* logger = nullptr;
    app::StartUpInputs inputs{
        .environment = app::process_environment(),
        .args = std::vector<std::string>(argv, argv + argc),
        .start_logging = [&] { logger = init_file_logger(log_file_path(), StderrEcho::On); },
    };
    auto steps = app::early_steps(inputs);
    if (!steps)
        return steps.error();

    // Lives until the process ends: the listener's thread reaches it.
    static auto* const claim = new platform::LauncherClaim;
    auto here = platform::current_start();
    auto claimed = platform::claim_instance(platform::temp_folder(), config::identifier,
                                            platform::InstanceStart{inputs.args, here.cwd, here.activation_token},
                                            claim->handler());
    if (!claimed)
        fail_start("single instance: " + claimed.error().text);
    if (std::holds_alternative<platform::HandedOver>(*claimed)) {
        log::info(platform::handed_over_target, "{}", platform::handed_over_message);
        return 0;
    }
    claim->keep(std::move(std::get<platform::FirstInstance>(*claimed).listener));
    static app::LaunchedStart launched{.steps = std::move(*steps), .log = logger, .claim = claim};
    load_program()(argc, argv, &launched);
}
