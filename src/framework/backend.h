#pragma once

// What a backend (GTK + WebKitGTK for the program, in-memory for tests)
// gives the core, and what the core gives it back. Everything here runs on
// the main thread unless it says otherwise; the core carries calls from
// other threads there before it calls a backend.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "framework/invoke.h"
#include "framework/menu_model.h"
#include "framework/posted_text.h"
#include "framework/tray_icon.h"
#include "framework/window.h"

namespace zelmar::framework {

// One native window with its web view, owned by the core.
class NativeWindow {
public:
    virtual ~NativeWindow() = default;

    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status minimize() = 0;
    virtual Status unminimize() = 0;
    virtual Status maximize() = 0;
    virtual Status set_focus() = 0;
    // Takes the focus for a start that the desktop gave an activation token
    // (a later start of the program), so that focus-stealing prevention lets
    // the window come to the front.
    virtual Status activate(const std::string& activation_token)
    {
        (void)activation_token;
        return set_focus();
    }
    // Destroys the window now, without asking anyone (the core has asked
    // already). The backend reports WindowHost::destroyed() as for any end.
    virtual void destroy() = 0;
    virtual Status set_title(const std::string& title) = 0;
    virtual Result<std::string> title() = 0;
    virtual Result<bool> is_focused() = 0;
    virtual Result<bool> is_visible() = 0;
    virtual Result<bool> is_minimized() = 0;
    virtual Result<bool> is_maximized() = 0;
    virtual Result<Size> inner_size() = 0;
    virtual Status set_inner_size(Size size) = 0;
    virtual Result<Position> position() = 0;
    virtual Status set_position(Position position) = 0;

    virtual Status navigate(const std::string& url) = 0;
    virtual Status reload() = 0;
    virtual Status print() = 0;
    virtual Status eval(const std::string& script) = 0;
    virtual Status set_zoom(double factor) = 0;
    virtual Result<double> zoom() = 0;
    virtual Result<std::string> url() = 0;
    // The window's icon (the taskbar's and the window list's picture); none
    // puts back the program's default window icon.
    virtual Status set_icon(const std::optional<Icon>& icon) = 0;
    // Calls done once on the main thread, later or at once; dropping done
    // without calling it is allowed (the waiting side sees it was dropped).
    virtual void capture(std::move_only_function<void(Result<Bytes>)> done) = 0;
};

// The core's side of one window, for the backend to report to.
class WindowHost {
public:
    virtual ~WindowHost() = default;

    // Whether the navigation may go ahead.
    virtual bool navigation_requested(const NavigationRequest& request) = 0;
    // The native window of the popup, or null to deny it. The popup window
    // was made through Backend::create_window with spec.opener set, during
    // this call.
    virtual NativeWindow* new_window_requested(const NewWindowRequest& request) = 0;
    // Requested: whether to go ahead (event.destination may have changed).
    virtual bool download(DownloadEvent& event) = 0;
    virtual void page_load(const PageLoadEvent& event) = 0;
    virtual void title_changed(const std::string& title) = 0;
    virtual void zoom_changed(double factor) = 0;
    // Whether the core took the failure in hand, so that the engine shows no
    // error page of its own.
    virtual bool load_failed(const LoadFailure& failure) = 0;
    // The engine's process that ran the window's page ended (a crash, out of
    // memory, killed); reason says which. The view shows nothing until it
    // loads a page again.
    virtual void page_process_ended(const std::string& reason) = 0;
    // The user or the system asks to close the window. The backend does not
    // close it itself: the core decides and calls NativeWindow::destroy().
    virtual void close_requested() = 0;
    // Focus, size, position, scale, theme, drag and drop.
    virtual void window_event(WindowEvent& event) = 0;
    // The window is gone, for whatever reason; called once, last.
    virtual void destroyed() = 0;
    // A text posted to the script-message handler ipc_handler_name, as the
    // engine holds it: the core reads only what it needs of it, during this
    // call (a large one is neither converted nor copied before its secret is
    // found right). reply must be called at most once, on the main thread;
    // the core always calls it.
    virtual void script_message(PostedText& text, std::function<void(Reply reply)> reply) = 0;
};

// What the backend needs to make a window.
struct NativeWindowSpec {
    std::string label;
    std::string url;  // resolved; a built-in page is an asset_url
    std::string title;
    Size inner_size;
    std::optional<Size> min_inner_size;
    std::optional<Position> position;
    // The whole top-frame script (the framework's, then the app's).
    std::string init_script;
    // For a popup: the opener's native window.
    NativeWindow* opener = nullptr;
    // WindowSpec::top_frame_origin; empty for none. The window loads nothing
    // until the rule is in force.
    std::string top_frame_origin;
    // Windows are always made hidden; the core shows them after its plug-ins
    // have restored their state.
};

class NativeMenu {
public:
    virtual ~NativeMenu() = default;
    virtual Status apply(const MenuChange& change) = 0;
};

class NativeTray {
public:
    virtual ~NativeTray() = default;
    virtual Status set_tooltip(const std::string& tooltip) = 0;
    virtual Status set_icon(const std::optional<Icon>& icon) = 0;
    virtual Status apply(const MenuChange& change) = 0;
    virtual Status set_menu(const Menu& menu) = 0;
};

class TrayHost {
public:
    virtual ~TrayHost() = default;
    virtual void tray_event(const TrayEvent& event) = 0;
    // An item of the tray's menu was chosen. A check item's native mark has
    // been inverted already, as the user saw it happen.
    virtual void menu_event(const std::string& item_id) = 0;
};

// The core's side of the loop.
class BackendHost {
public:
    virtual ~BackendHost() = default;
    // Once, when the loop runs.
    virtual void loop_started() = 0;
    // After each wake(): runs the queued main-thread tasks.
    virtual void run_main_tasks() = 0;
    // An item of the application menu was chosen. A check item's native
    // mark has been inverted already, as the user saw it happen.
    virtual void menu_event(const std::string& item_id) = 0;
};

class Backend {
public:
    virtual ~Backend() = default;

    // Called once by build(), on the main thread, before anything else; the
    // host outlives every later call.
    virtual void attach(BackendHost& host) = 0;
    // Runs the loop on the calling thread until exit(); the code given to
    // exit(). Calls host.loop_started() once the loop runs.
    virtual int run() = 0;
    // Any thread: makes the loop call host.run_main_tasks() soon.
    virtual void wake() = 0;
    // Ends the loop with this code.
    virtual void exit(int code) = 0;

    virtual Result<std::unique_ptr<NativeWindow>> create_window(const NativeWindowSpec& spec, WindowHost& host) = 0;
    // Installs the application menu (on every window, now and later).
    virtual Result<std::unique_ptr<NativeMenu>> set_menu(const Menu& menu) = 0;
    virtual Result<std::unique_ptr<NativeTray>> create_tray(const TraySpec& spec, TrayHost& host) = 0;
    // The work areas of the monitors; empty when they cannot be known.
    virtual std::vector<Rect> monitors() { return {}; }
};

}  // namespace zelmar::framework
