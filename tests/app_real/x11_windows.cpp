/*
 * Gives tests the X server's view of top-level windows through one Xlib connection, opened from
 * $DISPLAY at construction and closed at destruction. find reads the root's direct children and
 * matches each one's title, taken from _NET_WM_NAME in UTF-8 or else from WM_NAME. shown,
 * request_close and user_time all start from find, and wait_shown polls shown. Without a display,
 * find returns nothing, so every call reports no window.
 */
#include "app_real/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <thread>
#include <vector>

namespace zelmar::testing {

X11Windows::X11Windows() : m_display(XOpenDisplay(nullptr)) {}

X11Windows::~X11Windows()
{
    if (m_display)
        XCloseDisplay(m_display);
}

std::optional<std::string> X11Windows::title_of(unsigned long window)
{
    Atom utf8 = XInternAtom(m_display, "UTF8_STRING", False);
    Atom net_name = XInternAtom(m_display, "_NET_WM_NAME", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Asks for up to 1024 32-bit units of _NET_WM_NAME as UTF8_STRING; with 8-bit data, count is
    // the title's length in bytes.
    if (XGetWindowProperty(m_display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        std::string title(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(m_display, window, &name) && name) {
        std::string title(name);
        XFree(name);
        return title;
    }
    return std::nullopt;
}

std::optional<unsigned long> X11Windows::find(const std::string& title)
{
    if (!m_display)
        return std::nullopt;
    XSync(m_display, False);
    Window root = DefaultRootWindow(m_display);
    Window root_out = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(m_display, root, &root_out, &parent, &children, &count))
        return std::nullopt;
    // The children are copied so the Xlib array can be freed before titles are read. The first
    // match in stacking order, bottom first, wins.
    std::vector<Window> windows(children, children + count);
    if (children)
        XFree(children);
    for (Window window : windows) {
        if (title_of(window) == title)
            return window;
    }
    return std::nullopt;
}

bool X11Windows::shown(const std::string& title)
{
    auto window = find(title);
    if (!window)
        return false;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(m_display, *window, &attributes))
        return false;
    // Only IsViewable counts: a mapped window whose parent is unmapped reports IsUnviewable.
    return attributes.map_state == IsViewable;
}

bool X11Windows::wait_shown(const std::string& title, bool want, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The title is checked before the clock, so even a zero timeout gets one check; the default 20
    // s at 50 ms pauses comes to about 400 checks.
    for (;;) {
        if (shown(title) == want)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
}

bool X11Windows::request_close(const std::string& title)
{
    auto window = find(title);
    if (!window)
        return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = *window;
    event.xclient.message_type = XInternAtom(m_display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(m_display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask, the event goes to the client that created the window. true means
    // only that it was sent, and XFlush pushes it out at once.
    bool sent = XSendEvent(m_display, *window, False, NoEventMask, &event) != 0;
    XFlush(m_display);
    return sent;
}

std::optional<unsigned long> X11Windows::cardinal(unsigned long window, const char* name)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(m_display, window, XInternAtom(m_display, name, False), 0, 1, False, AnyPropertyType,
                           &type, &format, &count, &after, &data) != Success ||
        !data)
        return std::nullopt;
    std::optional<unsigned long> value;
    // Xlib hands format-32 items over as longs; any other shape gives nothing, but data is still
    // freed.
    if (format == 32 && count == 1)
        value = static_cast<unsigned long>(*reinterpret_cast<long*>(data));
    XFree(data);
    return value;
}

std::optional<unsigned long> X11Windows::user_time(const std::string& title)
{
    auto window = find(title);
    if (!window)
        return std::nullopt;
    if (auto time = cardinal(*window, "_NET_WM_USER_TIME"))
        return time;
    auto holder = cardinal(*window, "_NET_WM_USER_TIME_WINDOW");
    return holder ? cardinal(*holder, "_NET_WM_USER_TIME") : std::nullopt;
}

}  // namespace zelmar::testing
