#pragma once

// Where the zelmar-desktop executable enters the program it carries: the
// module's one exported function, called by the first instance with its
// command line and what it did before (the early steps, its logger, the
// single-instance claim); it never returns (the program ends the process
// with its exit code).

#include "app/run_app.h"

#define ZELMAR_PROGRAM_ENTRY "zelmar_program_main"

extern "C" {
using ZelmarProgramMain = void(int argc, char** argv, zelmar::app::LaunchedStart* launched);
[[noreturn]] __attribute__((visibility("default"))) ZelmarProgramMain zelmar_program_main;
}
