// The window-state file's reader and writer: windows that read are written
// and read back equal, and the written text is stable.

#include <string>

#include "framework/window_state.h"
#include "fuzz_check.h"

using namespace zelmar;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto windows = framework::parse_window_state(fuzz::as_text(data, size));
    if (!windows)
        return 0;
    for (const auto& [label, saved] : *windows) {
        require(saved.size.width > 0 && saved.size.height > 0, "a saved window has a size");
        require(std::abs(saved.position.x) <= 1000000 && std::abs(saved.position.y) <= 1000000,
                "a saved window lies within reach");
    }
    const std::string written = framework::window_state_text(*windows);
    const auto again = framework::parse_window_state(written);
    require(again && *again == *windows, "written windows read back equal");
    require(framework::window_state_text(*again) == written, "writing the windows is stable");
    return 0;
}
