#pragma once

// The program's windows as the X server sees them: found by title among the
// top-level windows, whether they are mapped, and a close request as a window
// manager sends it (WM_DELETE_WINDOW).

#include <chrono>
#include <optional>
#include <string>

struct _XDisplay;

namespace zelmar::testing {

using namespace std::chrono_literals;

class X11Windows {
public:
    // Opens $DISPLAY; check ok().
    X11Windows();
    ~X11Windows();
    X11Windows(const X11Windows&) = delete;
    X11Windows& operator=(const X11Windows&) = delete;
    bool ok() const { return m_display != nullptr; }

    // The top-level window with this title, viewable or not.
    std::optional<unsigned long> find(const std::string& title);
    // Whether a window with this title is on the screen.
    bool shown(const std::string& title);
    // Waits until the window with this title is shown (or, with false, is
    // not); false on time-out.
    bool wait_shown(const std::string& title, bool shown = true, std::chrono::milliseconds timeout = 20s);
    // Asks the window to close, as a window manager does.
    bool request_close(const std::string& title);
    // The time of the user's last action in the window (_NET_WM_USER_TIME,
    // on the window itself or on the one that _NET_WM_USER_TIME_WINDOW
    // names): what a window manager weighs before it gives the window the
    // focus.
    std::optional<unsigned long> user_time(const std::string& title);

private:
    std::optional<std::string> title_of(unsigned long window);
    // The first item of a 32-bit property, as Xlib hands it (a long).
    std::optional<unsigned long> cardinal(unsigned long window, const char* name);
    ::_XDisplay* m_display = nullptr;
};

}  // namespace zelmar::testing
