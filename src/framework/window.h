#pragma once

// Windows and their web views. Every window of the program holds one web
// view, so the web view's operations are the window's. A Window is a cheap,
// copyable, thread-safe handle: each operation is carried to the main thread
// (called there, it runs at once; called elsewhere, the caller waits for its
// answer) and a failure comes back as an error value. A handle outlives its
// window: once the window is gone its operations fail with "window {} is closed".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/assets.h"
#include "framework/tray_icon.h"

namespace zelmar::framework {

class AppHandle;
class Window;
struct WindowEntry;

// Logical pixels.
struct Size {
    int width = 0;
    int height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Position {
    int x = 0;
    int y = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

struct Rect {
    Position position;
    Size size;
    friend bool operator==(const Rect&, const Rect&) = default;
};

// What a window shows first: a built-in page by its path, or an address.
struct WindowUrl {
    enum class Kind { App, External };
    Kind kind = Kind::External;
    std::string value;

    static WindowUrl app(std::string path) { return {Kind::App, std::move(path)}; }
    static WindowUrl external(std::string url) { return {Kind::External, std::move(url)}; }
    // The address to load: asset_url(value) for a built-in page.
    std::string resolve() const;
};

struct NavigationRequest {
    std::string url;
    // Whether the main frame navigates; none where the web engine does not
    // say (WebKitGTK asks the navigation policy for sub-frames too).
    std::optional<bool> main_frame;
    // The request's method: a form's POST carries a body that only the
    // window could send, so its address means nothing to another program.
    std::string method = "GET";
    // Whether the user's own action (a click, a key) started it; false where
    // the engine does not say.
    bool user_gesture = false;
};

struct NewWindowRequest {
    std::string url;
    std::optional<Position> position;
    std::optional<Size> size;
};

struct DownloadEvent {
    enum class Kind { Requested, Finished };
    Kind kind = Kind::Requested;
    std::string url;
    // Requested: where the web view means to save it; the hook may change it.
    std::filesystem::path destination;
    // Finished: the saved file when known, and whether it went well.
    std::optional<std::filesystem::path> path;
    bool success = false;
};

struct PageLoadEvent {
    // Committed: the new document has taken the old one's place (its first
    // bytes came); a load that fails before has no such event.
    enum class Kind { Started, Committed, Finished };
    Kind kind = Kind::Started;
    std::string url;
    // Finished: the load ended in a failure (told by load_failed first, or
    // cancelled by a later load), and url is the document that stays.
    bool failed = false;
};

// Why a top-level load failed, as the backend maps its engine's errors. The
// numbers are fixed so that a log line can name the cause by number.
enum class LoadFailureCause : int {
    Unknown = 0,
    CertificateCommonNameIncorrect = 1,
    CertificateExpired = 2,
    ClientCertificateContainsErrors = 3,
    CertificateRevoked = 4,
    CertificateIsInvalid = 5,
    ServerUnreachable = 6,
    Timeout = 7,
    ErrorHttpInvalidServerResponse = 8,
    ConnectionAborted = 9,
    ConnectionReset = 10,
    Disconnected = 11,
    CannotConnect = 12,
    HostNameNotResolved = 13,
    OperationCanceled = 14,
    RedirectFailed = 15,
    UnexpectedError = 16,
};

struct LoadFailure {
    std::string url;
    LoadFailureCause cause = LoadFailureCause::Unknown;
    std::string message;  // the engine's own text, for the log
};

struct WindowEvent {
    enum class Kind {
        CloseRequested,  // may be cancelled with prevent_close()
        Destroyed,
        Focused,  // focused says gained or lost
        Resized,
        Moved,
        ScaleFactorChanged,
        ThemeChanged,
        DragDrop,
    };
    Kind kind = Kind::Focused;
    bool focused = false;
    Size size;
    Position position;
    double scale_factor = 1.0;

    void prevent_close() { m_close_prevented = true; }
    bool close_prevented() const { return m_close_prevented; }

private:
    bool m_close_prevented = false;
};

// Every hook runs on the main thread with the window concerned.
struct WindowHooks {
    // Allow (true) or block (false) a navigation.
    std::function<bool(const Window&, const NavigationRequest&)> on_navigation;
    // The window to put the popup in (made with create_window, with
    // WindowSpec::opener set to this window's label), or none to deny it.
    std::function<std::optional<Window>(const Window&, const NewWindowRequest&)> on_new_window;
    // Requested: whether it may go ahead. Finished: the answer is ignored.
    std::function<bool(const Window&, DownloadEvent&)> on_download;
    std::function<void(const Window&, const PageLoadEvent&)> on_page_load;
    std::function<void(const Window&, const std::string& title)> on_title_changed;
    std::function<void(const Window&, double zoom)> on_zoom_changed;
    // True when the hook takes the failure in hand: the engine then shows no
    // error page of its own in place of the failed page.
    std::function<bool(const Window&, const LoadFailure&)> on_load_failed;
    // The process of the window's page ended; reason says why ("crashed").
    std::function<void(const Window&, const std::string& reason)> on_page_process_ended;
    // Window events, before the application's window-event listeners.
    std::function<void(const Window&, WindowEvent&)> on_event;
};

struct WindowSpec {
    std::string label;
    WindowUrl url;
    std::string title;
    Size inner_size{800, 600};
    std::optional<Size> min_inner_size;
    std::optional<Position> position;
    bool visible = true;
    // Runs at the start of every document of the top frame, never in a
    // sub-frame, after the framework's own script.
    std::string init_script;
    // Set for a popup: the label of the window whose page asked for it; the
    // backend creates the web view related to the opener's.
    std::optional<std::string> opener;
    // When set (an origin as "https://host[:port]"), the top frame loads
    // http(s) documents of this origin only. A top-frame load of any other
    // http(s) address is stopped before its request leaves, whatever the
    // engine could tell of its frame when it asked on_navigation, and
    // on_navigation then hears of it again as the main frame's (its answer
    // can no longer let it through). Sub-frames load as on_navigation says.
    std::optional<std::string> top_frame_origin;
    WindowHooks hooks;
};

class Window {
public:
    // A handle to no window: every operation fails.
    Window() = default;
    explicit Window(std::shared_ptr<WindowEntry> entry);

    const std::string& label() const;
    AppHandle app() const;
    // Whether the window still exists (it may be gone a moment later).
    bool is_open() const;

    Status show() const;
    Status hide() const;
    Status unminimize() const;
    Status minimize() const;
    Status maximize() const;
    Status set_focus() const;
    // Asks the window to close: the close-requested hooks and listeners run
    // and may prevent it. True when the window was closed.
    Result<bool> close() const;
    Status set_title(std::string title) const;
    Result<std::string> title() const;
    Result<bool> is_focused() const;
    Result<bool> is_visible() const;
    Result<bool> is_minimized() const;
    Result<bool> is_maximized() const;
    Result<Size> inner_size() const;
    Status set_inner_size(Size size) const;
    Result<Position> position() const;
    Status set_position(Position position) const;

    // The web view.
    Status navigate(std::string url) const;
    Status reload() const;
    Status print() const;
    // Runs script in the top frame; its value is not returned.
    Status eval(std::string script) const;
    Status set_zoom(double factor) const;
    Result<double> zoom() const;
    // The current top-level address.
    Result<std::string> url() const;
    // The window's own icon, shown by the taskbar and the window switcher;
    // none puts back the program's default window icon. Pixels that do not
    // match the icon's size are refused.
    Status set_icon(std::optional<Icon> icon) const;
    // A PNG picture of the visible area. done runs once, on the main thread,
    // with the picture or an error; if the capture cannot start, done gets
    // the error at once.
    void capture(std::move_only_function<void(Result<Bytes>)> done) const;
    // The same as a future; one that never completes is possible (the caller
    // waits with a time-out), and one whose capture was dropped without an
    // answer reports std::future_errc::broken_promise.
    std::future<Result<Bytes>> capture() const;

    const std::shared_ptr<WindowEntry>& entry() const { return m_entry; }
    friend bool operator==(const Window& a, const Window& b) { return a.m_entry == b.m_entry; }

private:
    std::shared_ptr<WindowEntry> m_entry;
};

}  // namespace zelmar::framework
