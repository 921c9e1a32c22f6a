#pragma once

// Real pointer clicks on the X display, through the xdotool program: what
// the X server delivers is what a user's click gives, so a page counts it as
// a user gesture (which the engine wants before a page may open a window).

#include <string>

namespace zelmar::testing {

// Moves the pointer to (x, y) inside the X window `window` and clicks the
// first button there. False, with xdotool's words in `failure`, when it did
// not run or failed.
bool click_in_window(unsigned long window, int x, int y, std::string& failure);

}  // namespace zelmar::testing
