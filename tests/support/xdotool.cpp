/*
 * Clicks through xdotool, which moves the pointer into the window, waits for the move (--sync) and
 * clicks button 1; a non-zero exit becomes a failure that carries its output.
 */
#include "support/xdotool.h"

#include "support/command.h"

namespace zelmar::testing {

bool click_in_window(unsigned long window, int x, int y, std::string& failure)
{
    auto outcome = run_command({"xdotool", "mousemove", "--sync", "--window", std::to_string(window),
                                std::to_string(x), std::to_string(y), "click", "1"},
                               failure);
    if (!outcome)
        return false;
    if (outcome->status == 0)
        return true;
    failure = "xdotool failed: " + outcome->output;
    return false;
}

}  // namespace zelmar::testing
