#pragma once

// The program module that the zelmar-desktop executable carries in its own
// file (in a section that is not loaded with the executable), and its load.

#include "base/result.h"

namespace zelmar::launcher {

// The name of the section of the executable's file that holds the module.
inline constexpr char program_module_section[] = ".zelmar_program";

// Loads the module from this process's executable file, through a sealed
// memory file that stays open for the life of the process (its /proc name is
// the one the loader was given), or, where the system refuses memory files,
// their seals or code in them, through a file without a name in the user's
// private temporary folder, open for the life of the process likewise
// (logged as a warning): a start killed at any moment leaves no copy of the
// module behind. When the module as it was linked, with its debug
// information, lies beside the executable (in the build's folder) as a
// regular file, the loader's record of the module names that file (see the
// .cpp). The loader's handle, or what kept the module from being loaded.
// Called once.
Result<void*> load_program_module();

}  // namespace zelmar::launcher
