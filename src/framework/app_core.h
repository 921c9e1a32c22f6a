#pragma once

// The application's insides, shared by app.cpp and window.cpp. Not for
// subsystems: they use AppHandle and Window.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/acl.h"
#include "framework/app.h"
#include "framework/backend.h"
#include "framework/page_channel.h"
#include "framework/events.h"
#include "framework/main_queue.h"
#include "framework/runtime.h"
#include "framework/state.h"

namespace zelmar::framework {

struct WindowEntry final : WindowHost, std::enable_shared_from_this<WindowEntry> {
    WindowEntry(std::weak_ptr<AppCore> core, std::string label, WindowHooks hooks);

    Window handle() { return Window(shared_from_this()); }

    // WindowHost
    bool navigation_requested(const NavigationRequest& request) override;
    NativeWindow* new_window_requested(const NewWindowRequest& request) override;
    bool download(DownloadEvent& event) override;
    void page_load(const PageLoadEvent& event) override;
    void title_changed(const std::string& title) override;
    void zoom_changed(double factor) override;
    bool load_failed(const LoadFailure& failure) override;
    void page_process_ended(const std::string& reason) override;
    void close_requested() override;
    void window_event(WindowEvent& event) override;
    void destroyed() override;
    void script_message(PostedText& text, std::function<void(Reply reply)> reply) override;

    // Main thread: runs the close request; true when the window closed.
    bool request_close();

    const std::weak_ptr<AppCore> core;
    const std::string label;
    const WindowHooks hooks;
    const std::string secret;
    // Main thread only; null once the window is gone.
    std::unique_ptr<NativeWindow> native;
    std::atomic<bool> open{false};
};

struct InstalledMenu {
    Menu model;
    std::unique_ptr<NativeMenu> native;
};

struct TrayEntry final : TrayHost {
    explicit TrayEntry(TraySpec spec) : spec(std::move(spec)) {}
    void tray_event(const TrayEvent& event) override;
    void menu_event(const std::string& item_id) override;

    TraySpec spec;  // spec.menu is the live model
    std::unique_ptr<NativeTray> native;
};

// What the builder gathers for the core to call, handed over whole when the
// application is built.
struct AppCallbacks {
    CommandHandler command_handler;
    // Whether the handler parses the argument text itself.
    bool handler_reads_text = false;
    // Its commands' message limits (none: the bridge's own for all).
    MessageLimit message_limit = nullptr;
    std::vector<MenuListener> menu_listeners;
    std::vector<WindowListener> window_listeners;
    SetupHook setup_hook;
    RunListener run_listener;
};

struct AppCore final : BackendHost, std::enable_shared_from_this<AppCore> {
    AppCore(std::shared_ptr<Backend> backend, Context context, RuntimeOptions runtime_options);

    bool on_main_thread() const { return std::this_thread::get_id() == main_thread.load(); }
    AppHandle handle() { return AppHandle(shared_from_this()); }

    // BackendHost
    void loop_started() override;
    void run_main_tasks() override;
    void menu_event(const std::string& item_id) override;

    Result<Window> create_window_here(WindowSpec spec);
    void dispatch(Invocation& call);
    void deliver_window_event(WindowEntry& entry, WindowEvent& event);
    void forget_window(const std::string& label);
    void exit_here(int code);
    void cleanup_here();
    void shutdown();

    std::shared_ptr<Backend> backend;
    Context context;
    MainQueue queue;
    std::atomic<std::thread::id> main_thread;
    StateRegistry registry;
    EventBus events;
    Runtime runtime;
    Acl acl;

    std::vector<std::shared_ptr<Plugin>> plugins;
    AppCallbacks callbacks;

    mutable std::mutex windows_mutex;
    std::map<std::string, std::shared_ptr<WindowEntry>, std::less<>> windows;

    // Main thread only.
    std::vector<std::shared_ptr<NativeWindow>> finished_windows;
    // The token of the latest later start, for the next set_focus().
    std::string activation_token;
    std::optional<InstalledMenu> app_menu;
    std::map<std::string, std::shared_ptr<TrayEntry>, std::less<>> trays;

    std::atomic<bool> shut_down{false};
    bool cleaned_up = false;  // main thread
};

}  // namespace zelmar::framework
