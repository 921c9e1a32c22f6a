#pragma once

// Where the zelmar-desktop executable enters the program it carries: the
// module's one exported function, called by the first instance with what its
// early start left, as plain data (the module makes its own objects from
// it); it never returns (the program ends the process with its exit code).

#include "app/early_start/early_start.h"

#define ZELMAR_PROGRAM_ENTRY "zelmar_program_main"

extern "C" {
using ZelmarProgramMain = void(zelmar::app::LaunchedStart* launched);
[[noreturn]] __attribute__((visibility("default"))) ZelmarProgramMain zelmar_program_main;
}
