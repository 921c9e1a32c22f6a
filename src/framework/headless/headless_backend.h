#pragma once

// An in-memory backend for tests: windows, views, menus and trays that record
// what is done to them and let a test play the web engine and the user
// (a navigation, a title change, a page's command call, a close request).
// The thread that builds the app is its main thread; the test pumps the
// main-thread queue with run_pending() or run_until(), or runs the loop with
// App::run() (it ends at exit()).
//
//   auto backend = std::make_shared<HeadlessBackend>();
//   auto app = AppBuilder().invoke_handler(handler).build(backend, context);
//   auto window = app->create_window(spec);
//   auto* view = backend->window("main");           // what was done to it
//   view->navigate_as_page("https://site.example/agenda");
//   auto answer = backend->call("main", "pair_workstation", {{"code", "ABC"}},
//                               {.page_url = "https://site.example/"});
//   EXPECT_EQ(answer->error, "invalid_code");
//
// For delays and time-outs, build with runtime_options({.manual_timers = true})
// and move time with app->runtime().advance_timers(...).

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/backend.h"
#include "framework/invoke.h"

namespace zelmar::framework::headless {

class HeadlessBackend;

// The answer a page got for one command call.
struct PageCall {
    bool done = false;
    std::string text;  // the reply as it went: the JSON answer when ok, else the error's text
    bool ok = false;
    Json value;  // the answer when ok
    std::string error;  // the rejection text when not ok
};

struct InvokeOptions {
    // The view's top-level address for this call (it stays the view's URL).
    std::optional<std::string> page_url;
    // The secret the message carries; the view's own when none.
    std::optional<std::string> secret;
    // Sent as the raw body (with headers) instead of the argument object.
    std::optional<Bytes> raw;
    std::map<std::string, std::string> headers;
};

class HeadlessWindow final : public NativeWindow {
public:
    HeadlessWindow(HeadlessBackend& backend, const NativeWindowSpec& spec, WindowHost& host);
    ~HeadlessWindow() override;

    // --- NativeWindow
    Status show() override;
    Status hide() override;
    Status minimize() override;
    Status unminimize() override;
    Status maximize() override;
    Status set_focus() override;
    Status activate(const std::string& activation_token) override;
    void destroy() override;
    Status set_title(const std::string& title) override;
    Result<std::string> title() override;
    Result<bool> is_focused() override;
    Result<bool> is_visible() override;
    Result<bool> is_minimized() override;
    Result<bool> is_maximized() override;
    Result<Size> inner_size() override;
    Status set_inner_size(Size size) override;
    Result<Position> position() override;
    Status set_position(Position position) override;
    Status navigate(const std::string& url) override;
    Status reload() override;
    Status print() override;
    Status eval(const std::string& script) override;
    Status set_zoom(double factor) override;
    Result<double> zoom() override;
    Result<std::string> url() override;
    Status set_icon(const std::optional<Icon>& icon) override;
    void capture(std::move_only_function<void(Result<Bytes>)> done) override;

    // --- what it is and what was done to it
    const std::string label;
    const std::string init_script;
    const std::optional<Size> min_inner_size;
    HeadlessWindow* const opener;
    std::string current_url;
    std::string window_title;
    Size size;
    Position window_position;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    bool maximized = false;
    bool destroyed = false;
    double zoom_factor = 1.0;
    // The icon of its own that set_icon() gave it; none: the default icon.
    std::optional<Icon> icon;
    std::vector<std::string> navigations;  // navigate() calls, in order
    std::vector<std::string> scripts;  // eval() calls, in order
    int reloads = 0;
    int prints = 0;
    // The activation tokens the window took the focus with, in order.
    std::vector<std::string> activation_tokens;
    // Every operation by name ("show", "set_focus", "eval", ...), in order.
    std::vector<std::string> calls;
    // An operation named here fails with the text given.
    std::map<std::string, std::string> failures;

    // How capture() answers: with capture_answer, by holding the callback
    // in held_captures (a capture that never completes), or by dropping it.
    enum class CaptureMode { Answer, Hold, Drop };
    CaptureMode capture_mode = CaptureMode::Answer;
    Result<Bytes> capture_answer = Bytes{0x89, 'P', 'N', 'G'};
    std::vector<std::move_only_function<void(Result<Bytes>)>> held_captures;

    // The view's secret, as its init script holds it.
    std::string secret() const;

    // --- playing the engine and the user (main thread)
    // Asks the navigation hook; when allowed, a main-frame navigation (or one
    // of unknown frame) becomes the current address. The hook's answer. As
    // the user's own action unless user_gesture says it is not.
    bool navigate_as_page(std::string url, std::optional<bool> main_frame = true, std::string method = "GET",
                          bool user_gesture = true);
    // A page asks for a popup: the label of the window the app put it in.
    std::optional<std::string> request_new_window(NewWindowRequest request);
    // Whether the download may go ahead; destination may be changed by the hook.
    bool request_download(std::string url, std::filesystem::path& destination);
    void finish_download(std::string url, std::optional<std::filesystem::path> path, bool success);
    void page_load(PageLoadEvent::Kind kind, std::string url, bool failed = false);
    // The document's title changed.
    void document_title(std::string title);
    // The user zoomed in the view.
    void user_zoom(double factor);
    // The engine's process of the page ended.
    void page_process_ended(std::string reason);
    // Whether the app took it in hand (no error page of the engine).
    bool load_failed(std::string url, LoadFailureCause cause, std::string message = {});
    // The user asks to close; true when the window was destroyed.
    bool request_close();
    void focus_changed(bool focused);
    void resized(Size size);
    void moved(Position position);

    // A page's command call, as the page script sends it.
    std::shared_ptr<PageCall> invoke(std::string command, Json args = Json::object(), InvokeOptions options = {});
    // Any text posted to the message handler.
    std::shared_ptr<PageCall> post_message(std::string text);

    WindowHost& host() { return m_host; }

private:
    Status record(std::string_view operation);
    HeadlessBackend& m_backend;
    WindowHost& m_host;
};

class HeadlessMenu final : public NativeMenu {
public:
    HeadlessMenu(HeadlessBackend& backend, Menu menu);
    ~HeadlessMenu() override;
    Status apply(const MenuChange& change) override;

    Menu model;
    std::vector<MenuChange> changes;
    std::map<std::string, std::string> failures;  // by change kind name: "append", "remove", ...

private:
    HeadlessBackend& m_backend;
};

class HeadlessTray final : public NativeTray {
public:
    HeadlessTray(HeadlessBackend& backend, const TraySpec& spec, TrayHost& host);
    ~HeadlessTray() override;
    Status set_tooltip(const std::string& tooltip) override;
    Status set_icon(const std::optional<Icon>& icon) override;
    Status apply(const MenuChange& change) override;
    Status set_menu(const Menu& menu) override;

    // The user clicks the icon or chooses an item of its menu.
    void click(TrayEvent::Button button = TrayEvent::Button::Left);
    void choose(const std::string& item_id);

    std::string id;
    std::string tooltip;
    std::optional<Icon> icon;
    Menu menu;
    bool menu_on_left_click = false;

private:
    HeadlessBackend& m_backend;
    TrayHost& m_host;
};

class HeadlessBackend final : public Backend {
public:
    HeadlessBackend();
    ~HeadlessBackend() override;

    // --- Backend
    void attach(BackendHost& host) override;
    int run() override;
    void wake() override;
    void exit(int code) override;
    Result<std::unique_ptr<NativeWindow>> create_window(const NativeWindowSpec& spec, WindowHost& host) override;
    Result<std::unique_ptr<NativeMenu>> set_menu(const Menu& menu) override;
    Result<std::unique_ptr<NativeTray>> create_tray(const TraySpec& spec, TrayHost& host) override;
    std::vector<Rect> monitors() override { return monitor_areas; }

    // --- the test's side (main thread)
    // Runs queued main-thread work, and the work it queues, until none is
    // left; the number of rounds.
    std::size_t run_pending();
    // Runs main-thread work as it arrives until done() holds; false on time-out.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // A page's command call in the window with this label, waited for (the
    // main-thread work runs meanwhile): the answer, or a call that is not
    // done when the time ran out.
    std::shared_ptr<PageCall> call(std::string_view label, std::string command, Json args = Json::object(),
                                   InvokeOptions options = {},
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // The live window with this label, or null.
    HeadlessWindow* window(std::string_view label) const;
    std::vector<std::string> window_labels() const;
    HeadlessMenu* menu() const { return m_menu; }
    HeadlessTray* tray(std::string_view id) const;
    // The user chooses an item of the application menu.
    void choose_menu_item(const std::string& item_id);

    // Set when exit() was called.
    std::optional<int> exit_code;
    // The labels of windows destroyed so far, in order.
    std::vector<std::string> destroyed_labels;
    // What monitors() answers.
    std::vector<Rect> monitor_areas;
    // "create_window", "set_menu" or "create_tray" named here fail with the text.
    std::map<std::string, std::string> failures;
    // Every window made, by label, in order (also the destroyed ones).
    std::vector<NativeWindowSpec> created;

private:
    friend class HeadlessWindow;
    friend class HeadlessMenu;
    friend class HeadlessTray;
    bool take_wake();

    BackendHost* m_host = nullptr;
    std::map<std::string, HeadlessWindow*, std::less<>> m_windows;
    HeadlessMenu* m_menu = nullptr;
    std::map<std::string, HeadlessTray*, std::less<>> m_trays;

    std::mutex m_mutex;
    std::condition_variable m_woken;
    bool m_wake = false;
    bool m_exit = false;
};

}  // namespace zelmar::framework::headless
