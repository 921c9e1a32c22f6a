/*
 * Holds the application core that the backend drives and the handles a program uses to reach it.
 * AppCore owns the backend, the main-thread task queue, windows, trays, menus, plug-ins, the state
 * registry, the runtime and the ACL; AppHandle, MenuHandle and Tray forward to it, reaching tray
 * and menu state through call_on_main and windows through windows_mutex. AppBuilder collects
 * plug-ins, states and callbacks, and build makes the core, attaches the backend, registers the
 * states and runs each plug-in's setup. App::run drives the backend loop, and shutdown tears the
 * core down once when the App is destroyed or replaced.
 */
#include "framework/app.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/log.h"
#include "framework/app_core.h"
#include "framework/args.h"
#include "framework/backend.h"
#include "framework/page_channel.h"

namespace zelmar::framework {

namespace {

constexpr std::string_view log_target = "zelmar_desktop::framework";

std::string no_app_text()
{
    return "the application has ended";
}

}  // namespace

// --- Plugin defaults

Status Plugin::setup(AppHandle&)
{
    return ok();
}
void Plugin::window_created(const Window&) {}
void Plugin::window_event(const Window&, const WindowEvent&) {}
void Plugin::exiting(AppHandle&) {}

// --- AppCore

AppCore::AppCore(std::shared_ptr<Backend> backend_, Context context_, RuntimeOptions runtime_options)
    : backend(std::move(backend_)),
      context(std::move(context_)),
      queue([this] {
          // Once shut down, posting no longer wakes the backend.
          if (!shut_down.load())
              backend->wake();
      }),
      main_thread(std::this_thread::get_id()),
      events(queue, [this] { return on_main_thread(); }),
      runtime(runtime_options),
      acl(context.manifests)
{
}

// Ready is reported before the setup hook runs. The hook is moved out and cleared first, so a
// later call does not run it again; a failed status or an exception from it is printed to stderr
// and exits the backend with code 1.
void AppCore::loop_started()
{
    auto app = handle();
    if (callbacks.run_listener)
        callbacks.run_listener(app, RunEvent{RunEvent::Kind::Ready, 0});
    if (!callbacks.setup_hook)
        return;
    auto hook = std::move(callbacks.setup_hook);
    callbacks.setup_hook = nullptr;
    Status status = [&]() -> Status {
        try {
            return hook(app);
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    }();
    if (!status) {
        std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                     status.error().text.c_str());
        std::fflush(stderr);
        backend->exit(1);
    }
}

void AppCore::run_main_tasks()
{
    queue.run_pending();
}

namespace {

// A listener's exception is a bug of the program; it must not cross the
// backend's C frames.
template <class F>
void logged(std::string_view what, F&& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        log::error(log_target, "the {} failed: {}", what, e.what());
    } catch (...) {
        log::error(log_target, "the {} failed", what);
    }
}

}  // namespace

// A check item in the application menu flips in the model before listeners run, so they see the
// new state; a listener's exception is logged and the next listener still runs.
void AppCore::menu_event(const std::string& item_id)
{
    if (app_menu)
        toggle_check_item(app_menu->model, item_id);
    auto app = handle();
    for (auto& listener : callbacks.menu_listeners)
        logged("menu-event listener", [&] { listener(app, item_id); });
}

Result<Window> AppCore::create_window_here(WindowSpec spec)
{
    if (shut_down.load())
        return fail(no_app_text());
    if (spec.label.empty())
        return fail("a window needs a label");
    NativeWindow* opener = nullptr;
    {
        std::lock_guard lock(windows_mutex);
        if (windows.contains(spec.label))
            return fail(fmt::format("a window with the label {} exists already", spec.label));
        // An opener label that names no window is ignored, and the window is made without an
        // opener.
        if (spec.opener) {
            auto it = windows.find(*spec.opener);
            if (it != windows.end())
                opener = it->second->native.get();
        }
    }

    // The entry keeps only a weak pointer to the core, and its secret goes into the page's init
    // script.
    auto entry = std::make_shared<WindowEntry>(weak_from_this(), spec.label, std::move(spec.hooks));
    NativeWindowSpec native_spec{
        .label = spec.label,
        .url = spec.url.resolve(),
        .title = spec.title,
        .inner_size = spec.inner_size,
        .min_inner_size = spec.min_inner_size,
        .position = spec.position,
        .init_script = view_init_script(entry->secret, spec.init_script),
        .opener = opener,
        .top_frame_origin = spec.top_frame_origin.value_or(""),
    };
    auto native = backend->create_window(native_spec, *entry);
    if (!native)
        return std::unexpected(native.error());
    entry->native = std::move(*native);
    // The entry is marked open and added to the map only after the backend succeeds, so a failed
    // create leaves nothing behind.
    entry->open.store(true);
    {
        std::lock_guard lock(windows_mutex);
        windows.emplace(spec.label, entry);
    }
    Window window = entry->handle();
    // Plug-ins see the window before it is shown.
    for (auto& plugin : plugins)
        plugin->window_created(window);
    // A failure to show is logged, and the window is still returned.
    if (spec.visible && entry->native) {
        if (auto shown = entry->native->show(); !shown)
            log::info(log_target, "window {} not shown: {}", spec.label, shown.error().text);
    }
    return window;
}

// The ACL check comes first, for framework and program commands alike. Only "plugin:webview|print"
// is served here; any other "plugin:" command that passes the ACL is answered not found. Arguments
// are parsed up front unless the handler reads the raw text. A handler that returns false, or none
// at all, answers not found, and an exception becomes a rejection with its message.
void AppCore::dispatch(Invocation& call)
{
    if (auto allowed = acl.check(call.command, call.window.label(), call.page_url); !allowed) {
        call.responder.reject(allowed.error().text);
        return;
    }
    if (call.command.starts_with("plugin:")) {
        if (call.command == "plugin:webview|print") {
            auto printed = call.window.print();
            if (printed)
                call.responder.resolve_null();
            else
                call.responder.reject(printed.error().text);
            return;
        }
        call.responder.reject(not_found_text(call.command));
        return;
    }
    if (!callbacks.handler_reads_text) {
        if (auto parsed = parse_args(call); !parsed) {
            call.responder.reject(parsed.error().text);
            return;
        }
    }
    bool handled = false;
    if (callbacks.command_handler) {
        try {
            handled = callbacks.command_handler(call);
        } catch (const std::exception& e) {
            call.responder.reject(e.what());
            return;
        }
    }
    if (!handled)
        call.responder.reject(not_found_text(call.command));
}

// The window's own hook runs first, then plug-ins, then the program's listeners, all with the same
// event object.
void AppCore::deliver_window_event(WindowEntry& entry, WindowEvent& event)
{
    Window window = entry.handle();
    if (entry.hooks.on_event)
        entry.hooks.on_event(window, event);
    for (auto& plugin : plugins)
        plugin->window_event(window, event);
    for (auto& listener : callbacks.window_listeners)
        listener(window, event);
}

// The entry is moved into a local declared before the lock guard, so it is destroyed after the
// lock is released, and the native window's destructor runs without windows_mutex held.
void AppCore::forget_window(const std::string& label)
{
    std::shared_ptr<WindowEntry> dropped;
    std::lock_guard lock(windows_mutex);
    auto it = windows.find(label);
    if (it == windows.end())
        return;
    dropped = std::move(it->second);
    windows.erase(it);
}

// Run listeners hear ExitRequested, plug-ins get exiting through cleanup_here, and only then is
// the backend told to exit.
void AppCore::exit_here(int code)
{
    auto app = handle();
    if (callbacks.run_listener)
        callbacks.run_listener(app, RunEvent{RunEvent::Kind::ExitRequested, code});
    cleanup_here();
    backend->exit(code);
}

void AppCore::cleanup_here()
{
    // Makes exiting run once, whether it is reached through exit or through cleanup_before_exit.
    if (cleaned_up)
        return;
    cleaned_up = true;
    auto app = handle();
    for (auto& plugin : plugins)
        plugin->exiting(app);
}

void AppCore::shutdown()
{
    // Only the first caller goes on; a later call, such as the destructor after an earlier
    // shutdown, returns at once.
    if (shut_down.exchange(true))
        return;
    // The queue and the runtime are stopped first, so that no new work starts while windows, trays
    // and callbacks are released.
    queue.close();
    runtime.shutdown();

    std::map<std::string, std::shared_ptr<WindowEntry>, std::less<>> closing;
    {
        std::lock_guard lock(windows_mutex);
        // Windows are swapped out under the lock and destroyed outside it.
        closing.swap(windows);
    }
    for (auto& [label, entry] : closing) {
        // Marked closed first, so that a backend reporting the end of the
        // window from its destructor is ignored.
        entry->open.store(false);
        entry->native.reset();
    }
    closing.clear();
    finished_windows.clear();
    for (auto& [id, tray] : trays)
        tray->native.reset();
    trays.clear();
    app_menu.reset();

    // Clearing these drops the core's references to listeners, plug-ins and registered state, even
    // while handles keep the core itself alive.
    events.clear();
    callbacks.command_handler = nullptr;
    callbacks.menu_listeners.clear();
    callbacks.window_listeners.clear();
    callbacks.setup_hook = nullptr;
    callbacks.run_listener = nullptr;
    plugins.clear();
    registry.clear();
}

// --- TrayEntry

void TrayEntry::tray_event(const TrayEvent& event)
{
    if (spec.on_event)
        logged("tray-event handler", [&] { spec.on_event(event); });
}

void TrayEntry::menu_event(const std::string& item_id)
{
    // The tray's own menu model flips a check item before its handler runs.
    toggle_check_item(spec.menu, item_id);
    if (spec.on_menu_event)
        logged("tray menu handler", [&] { spec.on_menu_event(item_id); });
}

// --- AppHandle

namespace detail {
bool post_to(const std::shared_ptr<AppCore>& core, Task fn)
{
    // False with no core, or when the queue refuses the task.
    return core && core->queue.post(std::move(fn));
}
}  // namespace detail

AppHandle::AppHandle(std::shared_ptr<AppCore> core) : m_core(std::move(core)) {}

bool AppHandle::is_main_thread() const
{
    return m_core && m_core->on_main_thread();
}

bool AppHandle::post(Task fn) const
{
    return detail::post_to(m_core, std::move(fn));
}

// Runs inline when already on the main thread, so a main-thread task that calls it does not wait
// on itself; from another thread it posts and returns without waiting. After shutdown nothing runs
// and it returns false.
bool AppHandle::run_on_main(Task fn) const
{
    if (!m_core || m_core->shut_down.load())
        return false;
    if (is_main_thread()) {
        fn();
        return true;
    }
    return post(std::move(fn));
}

// Using the registry from a handle without a core aborts the process instead of returning
// something.
StateRegistry& AppHandle::registry() const
{
    if (!m_core) {
        std::fprintf(stderr, "the application's state was used after the application ended\n");
        std::abort();
    }
    return m_core->registry;
}

Runtime& AppHandle::runtime() const
{
    if (!m_core) {
        std::fprintf(stderr, "the application's runtime was used after the application ended\n");
        std::abort();
    }
    return m_core->runtime;
}

EventId AppHandle::listen(std::string name, EventListener listener) const
{
    // A handle without a core registers nothing and returns 0.
    return m_core ? m_core->events.listen(std::move(name), std::move(listener)) : 0;
}

void AppHandle::unlisten(EventId id) const
{
    if (m_core)
        m_core->events.unlisten(id);
}

void AppHandle::emit(std::string_view name, std::string payload_json) const
{
    // Events emitted after shutdown are dropped.
    if (m_core && !m_core->shut_down.load())
        m_core->events.emit(name, std::move(payload_json));
}

void AppHandle::spawn(Task task) const
{
    if (m_core)
        m_core->runtime.spawn(std::move(task));
}

namespace {

// A command's work with its call's responder: an exception answers the call
// with task_failed_text, and work dropped unrun (the runtime shutting down)
// with task_cancelled_text, so the page always gets one answer.
class CommandWork {
public:
    CommandWork(Responder responder, std::move_only_function<void(Responder&)> work)
        : m_responder(std::move(responder)), m_work(std::move(work))
    {
    }
    // Move construction hands the work to the runtime; the source keeps m_ran false, so its
    // destructor rejects through a responder that has been moved from.
    CommandWork(CommandWork&&) = default;
    CommandWork& operator=(CommandWork&&) = delete;
    ~CommandWork()
    {
        if (!m_ran)
            m_responder.reject(task_cancelled_text);
    }

    void operator()()
    {
        // Set before the work runs, so a work that throws is answered once by the catch and not
        // again as cancelled by the destructor.
        m_ran = true;
        try {
            m_work(m_responder);
        } catch (const std::exception& e) {
            m_responder.reject(task_failed_text(e));
        } catch (...) {
            m_responder.reject("the task failed");
        }
    }

private:
    Responder m_responder;  // a moved-from one answers nothing
    std::move_only_function<void(Responder&)> m_work;
    bool m_ran = false;
};

}  // namespace

void AppHandle::spawn_command(Responder responder, std::move_only_function<void(Responder&)> task) const
{
    // With no core, spawn drops the work, and its destructor then answers the call as cancelled.
    spawn(CommandWork(std::move(responder), std::move(task)));
}

void AppHandle::spawn_blocking_command(Responder responder, std::move_only_function<void(Responder&)> job) const
{
    // Answered at once, so the page is not left waiting.
    if (!m_core) {
        responder.reject(no_app_text());
        return;
    }
    // Nobody waits on the future: the job answers the call itself.
    (void)m_core->runtime.spawn_blocking(CommandWork(std::move(responder), std::move(job)));
}

void AppHandle::spawn_after(std::chrono::milliseconds delay, Task task) const
{
    if (m_core)
        m_core->runtime.spawn_after(delay, std::move(task));
}

Result<Window> AppHandle::create_window(WindowSpec spec) const
{
    if (!m_core)
        return fail(no_app_text());
    auto core = m_core;
    // The whole creation runs on the main thread; the captured shared pointer keeps the core alive
    // until the task ends.
    return call_on_main([core, spec = std::move(spec)]() mutable { return core->create_window_here(std::move(spec)); });
}

std::optional<Window> AppHandle::window(std::string_view label) const
{
    if (!m_core)
        return std::nullopt;
    // Reads the window map under its mutex on the calling thread, with no trip to the main thread.
    std::lock_guard lock(m_core->windows_mutex);
    auto it = m_core->windows.find(label);
    if (it == m_core->windows.end())
        return std::nullopt;
    return it->second->handle();
}

std::vector<Window> AppHandle::windows() const
{
    std::vector<Window> out;
    if (!m_core)
        return out;
    std::lock_guard lock(m_core->windows_mutex);
    for (auto& [label, entry] : m_core->windows)
        out.push_back(entry->handle());
    return out;
}

Status AppHandle::add_capability(Capability capability) const
{
    if (!m_core)
        return fail(no_app_text());
    return m_core->acl.add_capability(std::move(capability));
}

Result<MenuHandle> AppHandle::set_menu(Menu menu) const
{
    if (!m_core)
        return fail(no_app_text());
    // Validated on the calling thread before the main-thread trip; the model is stored only after
    // the backend has installed the menu.
    TRY_STATUS(validate_menu(menu));
    auto core = m_core;
    return call_on_main([core, menu = std::move(menu)]() mutable -> Result<MenuHandle> {
        auto native = TRY(core->backend->set_menu(menu));
        core->app_menu = InstalledMenu{std::move(menu), std::move(native)};
        // An empty tray id means the application menu.
        return MenuHandle(core, {});
    });
}

std::optional<MenuHandle> AppHandle::menu() const
{
    if (!m_core)
        return std::nullopt;
    auto core = m_core;
    // Asked on the main thread, where app_menu is changed; a failed trip counts as no menu.
    auto installed = call_on_main([core]() -> Result<bool> { return core->app_menu.has_value(); });
    if (!installed || !*installed)
        return std::nullopt;
    return MenuHandle(m_core, {});
}

Result<Tray> AppHandle::create_tray(TraySpec spec) const
{
    if (!m_core)
        return fail(no_app_text());
    if (spec.id.empty())
        return fail("a tray icon needs an id");
    TRY_STATUS(validate_menu(spec.menu));
    auto core = m_core;
    return call_on_main([core, spec = std::move(spec)]() mutable -> Result<Tray> {
        // The id check and the insert run in one main-thread task, so two creates with one id
        // cannot both pass.
        if (core->trays.contains(spec.id))
            return fail(fmt::format("a tray icon with the id {} exists already", spec.id));
        auto entry = std::make_shared<TrayEntry>(std::move(spec));
        // A backend failure returns before the entry is stored, so no tray is left half made.
        entry->native = TRY(core->backend->create_tray(entry->spec, *entry));
        std::string id = entry->spec.id;
        core->trays.emplace(id, std::move(entry));
        return Tray(core, id);
    });
}

std::optional<Tray> AppHandle::tray(std::string_view id) const
{
    if (!m_core)
        return std::nullopt;
    auto core = m_core;
    std::string wanted(id);
    auto found = call_on_main([core, wanted]() -> Result<bool> { return core->trays.contains(wanted); });
    if (!found || !*found)
        return std::nullopt;
    return Tray(m_core, wanted);
}

const Context& AppHandle::context() const
{
    // A handle without a core reads a default-constructed Context instead of failing.
    static const Context none;
    return m_core ? m_core->context : none;
}

Json AppHandle::plugin_config(std::string_view name) const
{
    const auto& plugins = context().plugins;
    // Null when the plug-ins config is not an object or has no entry under that name.
    if (!plugins.is_object())
        return nullptr;
    auto it = plugins.find(name);
    return it == plugins.end() ? Json(nullptr) : *it;
}

void AppHandle::set_activation_token(std::string token) const
{
    if (!m_core)
        return;
    auto core = m_core;
    // Stored on the main thread; after shutdown run_on_main runs nothing and the token is dropped.
    run_on_main([core, token = std::move(token)]() mutable { core->activation_token = std::move(token); });
}

void AppHandle::cleanup_before_exit() const
{
    if (!m_core)
        return;
    auto core = m_core;
    // A loop that has ended has nothing left to run it for.
    (void)call_on_main([core]() -> Status {
        core->cleanup_here();
        return ok();
    });
}

void AppHandle::exit(int code) const
{
    if (!m_core)
        return;
    auto core = m_core;
    // On the main thread the exit happens before this returns; from another thread it is posted.
    run_on_main([core, code] { core->exit_here(code); });
}

// --- MenuHandle and Tray

namespace {

// The installed menu a handle means, or an error; main thread.
Result<std::pair<Menu*, std::function<Status(const MenuChange&)>>> menu_target(AppCore& core, const std::string& tray_id)
{
    // Gives a pointer to the stored model and a function applying a change natively; both point
    // into core state and are used within the same main-thread task.
    if (tray_id.empty()) {
        if (!core.app_menu)
            return fail("no application menu is installed");
        auto* installed = &*core.app_menu;
        return std::pair{&installed->model,
                         std::function<Status(const MenuChange&)>(
                             [installed](const MenuChange& change) { return installed->native->apply(change); })};
    }
    auto it = core.trays.find(tray_id);
    if (it == core.trays.end())
        return fail(fmt::format("no tray icon {}", tray_id));
    auto* entry = it->second.get();
    return std::pair{&entry->spec.menu, std::function<Status(const MenuChange&)>([entry](const MenuChange& change) {
                         return entry->native->apply(change);
                     })};
}

}  // namespace

MenuHandle::MenuHandle(std::weak_ptr<AppCore> core, std::string tray_id)
    : m_core(std::move(core)), m_tray_id(std::move(tray_id))
{
}

Status MenuHandle::change(MenuChange change) const
{
    auto core = m_core.lock();
    if (!core)
        return fail(no_app_text());
    // An appended item is validated on its own, as a one-item menu, before the main-thread trip.
    if (change.kind == MenuChange::Kind::Append) {
        Menu probe{{change.item}};
        TRY_STATUS(validate_menu(probe));
    }
    auto tray_id = m_tray_id;
    return AppHandle(core).call_on_main([core, tray_id, change = std::move(change)]() -> Status {
        auto [model, apply] = TRY(menu_target(*core, tray_id));
        // An appended item whose non-empty id is already found in the model is refused.
        if (change.kind == MenuChange::Kind::Append && !change.item.id.empty() && find_item(*model, change.item.id))
            return fail(fmt::format("a menu item with the id {} exists already", change.item.id));
        // The change goes to a copy, then to the native menu, and the model is replaced only when
        // both succeed, so a native failure leaves the model matching what is shown.
        Menu updated = *model;
        TRY_STATUS(apply_menu_change(updated, change));
        TRY_STATUS(apply(change));
        *model = std::move(updated);
        return ok();
    });
}

Status MenuHandle::set_text(std::string id, std::string text) const
{
    return change({.kind = MenuChange::Kind::SetText, .id = std::move(id), .text = std::move(text)});
}

Status MenuHandle::set_enabled(std::string id, bool enabled) const
{
    return change({.kind = MenuChange::Kind::SetEnabled, .id = std::move(id), .flag = enabled});
}

Status MenuHandle::set_checked(std::string id, bool checked) const
{
    return change({.kind = MenuChange::Kind::SetChecked, .id = std::move(id), .flag = checked});
}

Status MenuHandle::remove(std::string id) const
{
    return change({.kind = MenuChange::Kind::Remove, .id = std::move(id)});
}

Status MenuHandle::append(std::string submenu_id, MenuItem item) const
{
    return change({.kind = MenuChange::Kind::Append, .id = std::move(submenu_id), .item = std::move(item)});
}

Result<Menu> MenuHandle::model() const
{
    auto core = m_core.lock();
    if (!core)
        return fail(no_app_text());
    auto tray_id = m_tray_id;
    // A copy of the model, taken on the main thread.
    return AppHandle(core).call_on_main([core, tray_id]() -> Result<Menu> {
        auto [model, apply] = TRY(menu_target(*core, tray_id));
        return *model;
    });
}

Tray::Tray(std::weak_ptr<AppCore> core, std::string id) : m_core(std::move(core)), m_id(std::move(id)) {}

namespace {

template <class F>
Status with_tray(const std::weak_ptr<AppCore>& weak, const std::string& id, F fn)
{
    auto core = weak.lock();
    if (!core)
        return fail(no_app_text());
    return AppHandle(core).call_on_main([core, id, fn = std::move(fn)]() mutable -> Status {
        auto it = core->trays.find(id);
        if (it == core->trays.end())
            return fail(fmt::format("no tray icon {}", id));
        return fn(*it->second);
    });
}

}  // namespace

Status Tray::set_tooltip(std::string tooltip) const
{
    // Like the other tray setters: native first, then the stored spec, so the spec holds only what
    // the backend accepted.
    return with_tray(m_core, m_id, [tooltip = std::move(tooltip)](TrayEntry& entry) -> Status {
        TRY_STATUS(entry.native->set_tooltip(tooltip));
        entry.spec.tooltip = tooltip;
        return ok();
    });
}

Status Tray::set_icon(std::optional<Icon> icon) const
{
    return with_tray(m_core, m_id, [icon = std::move(icon)](TrayEntry& entry) -> Status {
        TRY_STATUS(entry.native->set_icon(icon));
        entry.spec.icon = icon;
        return ok();
    });
}

Status Tray::set_menu(Menu menu) const
{
    TRY_STATUS(validate_menu(menu));
    return with_tray(m_core, m_id, [menu = std::move(menu)](TrayEntry& entry) -> Status {
        TRY_STATUS(entry.native->set_menu(menu));
        entry.spec.menu = menu;
        return ok();
    });
}

MenuHandle Tray::menu() const
{
    return MenuHandle(m_core, m_id);
}

// --- App

App::App(std::shared_ptr<AppCore> core) : AppHandle(std::move(core)) {}

App& App::operator=(App&& other) noexcept
{
    // The old core is shut down before the other's is taken; assigning an App to itself does
    // nothing.
    if (this != &other) {
        if (m_core)
            m_core->shutdown();
        m_core = std::move(other.m_core);
    }
    return *this;
}

App::~App()
{
    if (m_core)
        m_core->shutdown();
}

int App::run()
{
    if (!m_core)
        return 1;
    // Reset to the thread that runs the loop, so on_main_thread checks against it rather than the
    // thread that built the core.
    m_core->main_thread.store(std::this_thread::get_id());
    int code = m_core->backend->run();
    // Nothing runs on the main thread any more: work that waits on it is
    // released with loop_stopped_text instead of waiting forever.
    m_core->queue.close();
    // Exit carries the backend's code, once the loop has returned.
    if (m_core->callbacks.run_listener) {
        AppHandle app(m_core);
        m_core->callbacks.run_listener(app, RunEvent{RunEvent::Kind::Exit, code});
    }
    return code;
}

// --- AppBuilder

struct AppBuilder::Parts {
    std::vector<std::shared_ptr<Plugin>> plugins;
    std::vector<std::pair<std::string, std::function<bool(StateRegistry&)>>> states;
    AppCallbacks callbacks;
    RuntimeOptions runtime_options;
};

AppBuilder::AppBuilder() : m_parts(std::make_unique<Parts>()) {}
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::plugin(std::shared_ptr<Plugin> plugin)
{
    m_parts->plugins.push_back(std::move(plugin));
    return *this;
}

void AppBuilder::add_state(std::string type, std::function<bool(StateRegistry&)> add)
{
    m_parts->states.emplace_back(std::move(type), std::move(add));
}

AppBuilder& AppBuilder::invoke_handler(CommandHandler handler)
{
    m_parts->callbacks.command_handler = std::move(handler);
    m_parts->callbacks.handler_reads_text = false;
    m_parts->callbacks.message_limit = nullptr;
    return *this;
}

AppBuilder& AppBuilder::invoke_handler(TextCommandHandler handler)
{
    // The text handler's message_limit is kept, while the other overload clears it, so the handler
    // set last decides both.
    m_parts->callbacks.command_handler = handler.handle;
    m_parts->callbacks.handler_reads_text = true;
    m_parts->callbacks.message_limit = handler.message_limit;
    return *this;
}

AppBuilder& AppBuilder::on_menu_event(MenuListener listener)
{
    m_parts->callbacks.menu_listeners.push_back(std::move(listener));
    return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowListener listener)
{
    m_parts->callbacks.window_listeners.push_back(std::move(listener));
    return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook)
{
    m_parts->callbacks.setup_hook = std::move(hook);
    return *this;
}

AppBuilder& AppBuilder::on_run_event(RunListener listener)
{
    m_parts->callbacks.run_listener = std::move(listener);
    return *this;
}

AppBuilder& AppBuilder::runtime_options(RuntimeOptions options)
{
    m_parts->runtime_options = options;
    return *this;
}

Result<App> AppBuilder::build(std::shared_ptr<Backend> backend, Context context)
{
    if (!backend)
        return fail("no backend");
    // Null only in a builder that was moved from.
    if (!m_parts)
        return fail("the builder was used already");
    auto parts = std::move(m_parts);
    // A fresh Parts takes the place of the one taken, so the builder can be used again, starting
    // empty.
    m_parts = std::make_unique<Parts>();

    auto core = std::make_shared<AppCore>(std::move(backend), std::move(context), parts->runtime_options);
    // The App owns the core from here, so an early return below shuts the core down through App's
    // destructor.
    App app(core);
    core->callbacks = std::move(parts->callbacks);
    core->backend->attach(*core);

    // An add that returns false means that type is registered already, and the build fails.
    for (auto& [type, add] : parts->states)
        if (!add(core->registry))
            return fail(fmt::format("state for type {} is managed already", type));

    // Plug-ins are stored before any setup runs and are set up in the order they were added; the
    // first failure stops the build with that plug-in's name.
    core->plugins = parts->plugins;
    AppHandle handle(core);
    for (auto& plugin : parts->plugins) {
        if (auto set_up = plugin->setup(handle); !set_up)
            return fail(fmt::format("plugin {} failed to set up: {}", plugin->name(), set_up.error().text));
    }
    return app;
}

}  // namespace zelmar::framework
