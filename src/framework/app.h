#pragma once

// The application: built once from an AppBuilder, run on the main thread.
//
//   AppBuilder builder;
//   builder.plugin(std::make_shared<DeepLinks>(...))
//       .manage(std::make_shared<Site>(site))
//       .invoke_handler(dispatch_command)
//       .on_window_event(on_window_event)
//       .setup([=](AppHandle& app) { return setup_app(app, values); });
//   auto app = builder.build(backend, std::move(context));
//   return app->run();
//
// Subsystems hold an AppHandle: a cheap, copyable, thread-safe handle to the
// running application (its state registry, event bus, runtime, windows, menu
// and tray). A handle that outlives the application answers errors.

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "framework/acl.h"
#include "framework/assets.h"
#include "framework/events.h"
#include "framework/invoke.h"
#include "framework/main_queue.h"
#include "framework/menu_model.h"
#include "framework/runtime.h"
#include "framework/state.h"
#include "framework/tray_icon.h"
#include "framework/window.h"

namespace zelmar::framework {

class Backend;
struct AppCore;
class AppHandle;

// The read-only description of the program that the build gets.
struct Context {
    std::string identifier;  // "be.zelmar.desktop"
    std::string product_name;  // "Zelmar"
    std::string version;  // "0.1.0"
    // The plug-in services' settings, one member per service
    // ({"deep-link": {"desktop": {"schemes": [...]}}, "updater": {...}}).
    Json plugins = Json::object();
    std::shared_ptr<const Assets> assets;
    // The program's own manifest ("__app-acl__"); the framework's own
    // manifests (framework_manifests()) are always added.
    std::vector<Manifest> manifests;
    std::optional<Icon> default_window_icon;
    // The languages the web views prefer, most preferred first, as language
    // tags ("nl-BE"): what pages read as navigator.language(s) and what their
    // requests ask for (Accept-Language). Empty: the engine's own choice.
    std::vector<std::string> preferred_languages;
};

// A plug-in service. Plug-ins that the program looks up register themselves
// in the state registry from setup().
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string name() const = 0;
    // At build, in the order of addition, on the main thread. An error fails
    // the build. May end the process (single instance).
    virtual Status setup(AppHandle& app);
    // A window was made, before it is first shown.
    virtual void window_created(const Window& window);
    // Every window event, after the window's own hook and before the
    // application's listeners.
    virtual void window_event(const Window& window, const WindowEvent& event);
    // The program is about to end (exit() or cleanup_before_exit()); the
    // windows still exist. Called once.
    virtual void exiting(AppHandle& app);
};

struct RunEvent {
    enum class Kind { Ready, ExitRequested, Exit };
    Kind kind = Kind::Ready;
    int exit_code = 0;
};

// The page-command handler: true when it took the call over (it answers
// through call.responder, now or later); false to decline, and the page gets
// "Command {} not found".
using CommandHandler = std::function<bool(Invocation& call)>;
// A handler that reads its calls' argument text itself (framework/args.h:
// parse_args, take_arg_text), where and when each command needs it. A plain
// CommandHandler gets the argument object parsed, on the main thread.
struct TextCommandHandler {
    bool (*handle)(Invocation& call);
    // None: any message up to the bridge's own limit.
    MessageLimit message_limit = nullptr;
};
using MenuListener = std::function<void(AppHandle& app, const std::string& item_id)>;
using WindowListener = std::function<void(const Window& window, WindowEvent& event)>;
using SetupHook = std::function<Status(AppHandle& app)>;
using RunListener = std::function<void(AppHandle& app, const RunEvent& event)>;

// The text of an operation that needs the main loop after it has ended.
inline constexpr std::string_view loop_stopped_text = "the event loop has stopped";

// A menu installed with set_menu or a tray's menu. Changes are carried to the
// main thread.
class MenuHandle {
public:
    MenuHandle(std::weak_ptr<AppCore> core, std::string tray_id);

    Status set_text(std::string id, std::string text) const;
    Status set_enabled(std::string id, bool enabled) const;
    Status set_checked(std::string id, bool checked) const;
    Status remove(std::string id) const;
    // Appends item at the end of the submenu submenu_id.
    Status append(std::string submenu_id, MenuItem item) const;
    // The menu as it stands.
    Result<Menu> model() const;

private:
    Status change(MenuChange change) const;
    std::weak_ptr<AppCore> m_core;
    std::string m_tray_id;  // empty: the application menu
};

class Tray {
public:
    Tray(std::weak_ptr<AppCore> core, std::string id);
    const std::string& id() const { return m_id; }
    Status set_tooltip(std::string tooltip) const;
    Status set_icon(std::optional<Icon> icon) const;
    Status set_menu(Menu menu) const;
    MenuHandle menu() const;

private:
    std::weak_ptr<AppCore> m_core;
    std::string m_id;
};

class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<AppCore> core);

    // --- main thread
    bool is_main_thread() const;
    // Queues fn for the main thread; false when the loop has ended.
    bool post(Task fn) const;
    // Runs fn now when on the main thread, else queues it.
    bool run_on_main(Task fn) const;
    // Runs fn on the main thread and gives its answer: at once on the main
    // thread, else the caller waits. fn returns a Result; when the loop has
    // ended the answer is loop_stopped_text. Never call it from a job the
    // main thread waits on (the main thread waits on none).
    template <class F>
    auto call_on_main(F fn) const -> std::invoke_result_t<F&>;

    // --- state registry
    template <class T>
    bool manage(std::shared_ptr<T> value) const
    {
        return registry().manage<T>(std::move(value));
    }
    template <class T>
    std::shared_ptr<T> state() const
    {
        return registry().state<T>();
    }
    template <class T>
    std::shared_ptr<T> try_state() const
    {
        return registry().try_state<T>();
    }

    // --- events
    EventId listen(std::string name, EventListener listener) const;
    void unlisten(EventId id) const;
    void emit(std::string_view name, std::string payload_json) const;

    // --- runtime
    Runtime& runtime() const;
    void spawn(Task task) const;
    void spawn_after(std::chrono::milliseconds delay, Task task) const;
    // A page command's task: runs task with the call's responder on a task
    // thread; an exception it throws answers the call with task_failed_text.
    void spawn_command(Responder responder, std::move_only_function<void(Responder&)> task) const;
    // A page command's blocking work (the disk, the credential store, the
    // service): runs job with the call's responder on the blocking pool, and
    // no task thread waits for it. An exception it throws answers the call
    // with task_failed_text, a job dropped at shutdown with task_cancelled_text.
    void spawn_blocking_command(Responder responder, std::move_only_function<void(Responder&)> job) const;
    template <class F>
    auto spawn_blocking(F job) const
    {
        return runtime().spawn_blocking(std::move(job));
    }

    // --- windows
    // From any thread; off the main thread the caller waits for the window.
    Result<Window> create_window(WindowSpec spec) const;
    std::optional<Window> window(std::string_view label) const;
    // In label order.
    std::vector<Window> windows() const;

    // --- commands
    Status add_capability(Capability capability) const;

    // --- menu and tray
    Result<MenuHandle> set_menu(Menu menu) const;
    std::optional<MenuHandle> menu() const;
    Result<Tray> create_tray(TraySpec spec) const;
    std::optional<Tray> tray(std::string_view id) const;

    // --- the program
    const Context& context() const;
    // The plug-in service's settings, or null.
    Json plugin_config(std::string_view name) const;
    // The desktop's activation token of a later start: the next set_focus()
    // of any window uses it once. Main thread or not.
    void set_activation_token(std::string token) const;

    // Ends the loop with this code, from any thread; run() returns it. The
    // clean-up below runs first.
    void exit(int code) const;
    // The clean-up before the process ends (the plug-ins' exiting(): window
    // state saved, the single-instance socket given up), once per process,
    // on the main thread; the caller waits. For code that ends the process
    // itself, such as an update's installer start.
    void cleanup_before_exit() const;

    bool valid() const { return static_cast<bool>(m_core); }
    const std::shared_ptr<AppCore>& core() const { return m_core; }

protected:
    StateRegistry& registry() const;
    std::shared_ptr<AppCore> m_core;
};

class App : public AppHandle {
public:
    App(App&& other) noexcept = default;
    App& operator=(App&& other) noexcept;
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    // Closes the windows, stops the runtime and drops the state objects.
    ~App();

    // Runs the loop on this thread (the main thread) until exit(); calls the
    // setup hook once the loop has started. A failing hook ends the loop
    // with code 1 after writing "Failed to setup app: error encountered
    // during setup hook: {}" to standard error. Returns the exit code; from
    // then on, work carried to the main thread answers loop_stopped_text.
    int run();

    AppHandle handle() const { return AppHandle(m_core); }

private:
    friend class AppBuilder;
    explicit App(std::shared_ptr<AppCore> core);
};

class AppBuilder {
public:
    AppBuilder();
    ~AppBuilder();
    AppBuilder(AppBuilder&&) noexcept;
    AppBuilder& operator=(AppBuilder&&) noexcept;

    AppBuilder& plugin(std::shared_ptr<Plugin> plugin);
    // Registers a state object at build; a type given twice fails the build.
    template <class T>
    AppBuilder& manage(std::shared_ptr<T> value)
    {
        add_state(type_name(typeid(T)), [value = std::move(value)](StateRegistry& registry) mutable {
            return registry.manage<T>(std::move(value));
        });
        return *this;
    }
    AppBuilder& invoke_handler(CommandHandler handler);
    AppBuilder& invoke_handler(TextCommandHandler handler);
    AppBuilder& on_menu_event(MenuListener listener);
    AppBuilder& on_window_event(WindowListener listener);
    AppBuilder& setup(SetupHook hook);
    AppBuilder& on_run_event(RunListener listener);
    AppBuilder& runtime_options(RuntimeOptions options);

    // Must be called on the thread that will run the app. Sets up the
    // runtime and the plug-ins in order.
    Result<App> build(std::shared_ptr<Backend> backend, Context context);

private:
    void add_state(std::string type, std::function<bool(StateRegistry&)> add);
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};

// --- templates

namespace detail {
bool post_to(const std::shared_ptr<AppCore>& core, Task fn);
}

template <class F>
auto AppHandle::call_on_main(F fn) const -> std::invoke_result_t<F&>
{
    using R = std::invoke_result_t<F&>;
    if (is_main_thread())
        return fn();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    bool posted = detail::post_to(m_core, [promise, fn = std::move(fn)]() mutable {
        try {
            promise->set_value(fn());
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    if (!posted)
        return fail(std::string(loop_stopped_text));
    try {
        return future.get();
    } catch (const std::future_error&) {
        return fail(std::string(loop_stopped_text));
    }
}

}  // namespace zelmar::framework
