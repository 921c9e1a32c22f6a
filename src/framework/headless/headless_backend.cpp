/*
 * Keeps windows, an application menu and trays as plain in-memory state with no window system
 * behind them, so that tests can drive the framework and inspect what it asked for. Each
 * HeadlessWindow, HeadlessMenu and HeadlessTray registers itself with the HeadlessBackend when
 * built and leaves the registry when destroyed, but only if the entry still points at it. Window
 * operations go through record(), which logs the operation's name and can fail from a
 * per-operation failures map. Other window and tray methods play the page or the desktop,
 * forwarding events to the host. run() blocks on a condition variable for wake or exit, while
 * run_pending() and run_until() drain the main tasks from the test's own thread.
 */
#include "framework/headless/headless_backend.h"

#include <cassert>

#include <fmt/format.h>

#include "framework/page_channel.h"

namespace zelmar::framework::headless {

namespace {

// Gives the keys under which HeadlessMenu::apply looks up configured failures; a kind outside the
// named ones falls back to "change".
std::string_view change_name(MenuChange::Kind kind)
{
    switch (kind) {
    case MenuChange::Kind::SetText: return "set_text";
    case MenuChange::Kind::SetEnabled: return "set_enabled";
    case MenuChange::Kind::SetChecked: return "set_checked";
    case MenuChange::Kind::Remove: return "remove";
    case MenuChange::Kind::Append: return "append";
    }
    return "change";
}

// Posts text to the host as if the page sent it, and returns a PageCall that the reply callback
// fills in, possibly later. A failed reply keeps its text as the error. A reply whose text is not
// JSON (parse without exceptions yields a discarded value) turns ok back to false, while text
// still holds the raw reply.
std::shared_ptr<PageCall> send(WindowHost& host, const std::string& text)
{
    auto call = std::make_shared<PageCall>();
    Utf8PostedText posted(text);
    host.script_message(posted, [call](Reply reply) {
        call->done = true;
        call->ok = reply.ok;
        call->text = reply.text;
        if (!reply.ok) {
            call->error = std::move(reply.text);
            return;
        }
        call->value = Json::parse(reply.text, nullptr, false);
        if (call->value.is_discarded()) {
            call->ok = false;
            call->error = "unreadable reply: " + reply.text;
        }
    });
    return call;
}

}  // namespace

// --- HeadlessWindow

HeadlessWindow::HeadlessWindow(HeadlessBackend& backend, const NativeWindowSpec& spec, WindowHost& host)
    : label(spec.label),
      init_script(spec.init_script),
      min_inner_size(spec.min_inner_size),
      opener(static_cast<HeadlessWindow*>(spec.opener)),
      current_url(spec.url),
      window_title(spec.title),
      size(spec.inner_size),
      window_position(spec.position.value_or(Position{})),
      m_backend(backend),
      m_host(host)
{
    // A second window with the same label replaces this entry; the check in the destructor then
    // keeps the first window's destruction from erasing the newer one.
    m_backend.m_windows[label] = this;
}

HeadlessWindow::~HeadlessWindow()
{
    auto it = m_backend.m_windows.find(label);
    if (it != m_backend.m_windows.end() && it->second == this)
        m_backend.m_windows.erase(it);
}

Status HeadlessWindow::record(std::string_view operation)
{
    // The name is logged before any check, so calls also lists attempts that failed, such as those
    // made after destroy().
    calls.emplace_back(operation);
    if (destroyed)
        return fail(fmt::format("window {} is destroyed", label));
    if (auto it = failures.find(std::string(operation)); it != failures.end())
        return fail(it->second);
    return ok();
}

Status HeadlessWindow::show()
{
    TRY_STATUS(record("show"));
    visible = true;
    return ok();
}

Status HeadlessWindow::hide()
{
    TRY_STATUS(record("hide"));
    visible = false;
    return ok();
}

Status HeadlessWindow::minimize()
{
    TRY_STATUS(record("minimize"));
    minimized = true;
    return ok();
}

Status HeadlessWindow::unminimize()
{
    TRY_STATUS(record("unminimize"));
    minimized = false;
    return ok();
}

Status HeadlessWindow::maximize()
{
    TRY_STATUS(record("maximize"));
    maximized = true;
    return ok();
}

Status HeadlessWindow::set_focus()
{
    TRY_STATUS(record("set_focus"));
    // Only a change of focus produces events. A second set_focus on the focused window sends
    // nothing, and the window that loses focus hears of it before this one gains it.
    if (!focused) {
        // Like a window system: the focus leaves the window that had it.
        for (auto& [other_label, other] : m_backend.m_windows)
            if (other != this && other->focused)
                other->focus_changed(false);
        focus_changed(true);
    }
    return ok();
}

Status HeadlessWindow::activate(const std::string& activation_token)
{
    // Calls ends up with both "activate" and "set_focus". The token is kept only when "activate"
    // itself did not fail.
    TRY_STATUS(record("activate"));
    activation_tokens.push_back(activation_token);
    return set_focus();
}

void HeadlessWindow::destroy()
{
    // Idempotent apart from the call log: only the first destroy unregisters the window, appends
    // it to destroyed_labels and tells the host once.
    calls.emplace_back("destroy");
    if (destroyed)
        return;
    destroyed = true;
    visible = false;
    focused = false;
    m_backend.m_windows.erase(label);
    m_backend.destroyed_labels.push_back(label);
    m_host.destroyed();
}

Status HeadlessWindow::set_title(const std::string& title)
{
    TRY_STATUS(record("set_title"));
    window_title = title;
    return ok();
}

Result<std::string> HeadlessWindow::title()
{
    TRY_STATUS(record("title"));
    return window_title;
}

Result<bool> HeadlessWindow::is_focused()
{
    TRY_STATUS(record("is_focused"));
    return focused;
}

Result<bool> HeadlessWindow::is_visible()
{
    TRY_STATUS(record("is_visible"));
    return visible;
}

Result<bool> HeadlessWindow::is_minimized()
{
    TRY_STATUS(record("is_minimized"));
    return minimized;
}

Result<bool> HeadlessWindow::is_maximized()
{
    TRY_STATUS(record("is_maximized"));
    return maximized;
}

Result<Size> HeadlessWindow::inner_size()
{
    TRY_STATUS(record("inner_size"));
    return size;
}

Status HeadlessWindow::set_inner_size(Size new_size)
{
    TRY_STATUS(record("set_inner_size"));
    size = new_size;
    return ok();
}

Result<Position> HeadlessWindow::position()
{
    TRY_STATUS(record("position"));
    return window_position;
}

Status HeadlessWindow::set_position(Position new_position)
{
    TRY_STATUS(record("set_position"));
    window_position = new_position;
    return ok();
}

Status HeadlessWindow::navigate(const std::string& url)
{
    TRY_STATUS(record("navigate"));
    navigations.push_back(url);
    current_url = url;
    return ok();
}

Status HeadlessWindow::reload()
{
    TRY_STATUS(record("reload"));
    ++reloads;
    return ok();
}

Status HeadlessWindow::print()
{
    TRY_STATUS(record("print"));
    ++prints;
    return ok();
}

Status HeadlessWindow::eval(const std::string& script)
{
    TRY_STATUS(record("eval"));
    scripts.push_back(script);
    return ok();
}

Status HeadlessWindow::set_zoom(double factor)
{
    TRY_STATUS(record("set_zoom"));
    zoom_factor = factor;
    return ok();
}

Result<double> HeadlessWindow::zoom()
{
    TRY_STATUS(record("zoom"));
    return zoom_factor;
}

Result<std::string> HeadlessWindow::url()
{
    TRY_STATUS(record("url"));
    return current_url;
}

Status HeadlessWindow::set_icon(const std::optional<Icon>& new_icon)
{
    TRY_STATUS(record("set_icon"));
    icon = new_icon;
    return ok();
}

void HeadlessWindow::capture(std::move_only_function<void(Result<Bytes>)> done)
{
    // A configured failure or a destroyed window is reported through done at once, never held.
    if (auto recorded = record("capture"); !recorded) {
        done(std::unexpected(recorded.error()));
        return;
    }
    // Answer replies at once with capture_answer. Hold keeps done in held_captures for the test to
    // call later. Drop never calls it, which leaves the caller waiting.
    switch (capture_mode) {
    case CaptureMode::Answer:
        done(capture_answer);
        break;
    case CaptureMode::Hold:
        held_captures.push_back(std::move(done));
        break;
    case CaptureMode::Drop:
        break;
    }
}

std::string HeadlessWindow::secret() const
{
    // Takes the text between the marker and the next double quote in the init script; returns
    // empty when the marker is absent. Without a closing quote, find returns npos and substr takes
    // the rest of the script.
    constexpr std::string_view marker = "var secret = \"";
    auto at = init_script.find(marker);
    if (at == std::string::npos)
        return {};
    at += marker.size();
    return init_script.substr(at, init_script.find('"', at) - at);
}

bool HeadlessWindow::navigate_as_page(std::string url, std::optional<bool> main_frame, std::string method,
                                      bool user_gesture)
{
    // The address moves only when the host allows the load and it is a main-frame one. An unknown
    // frame (nullopt) counts as the main frame; a sub-frame navigation leaves current_url as it
    // was.
    bool allowed = m_host.navigation_requested(NavigationRequest{url, main_frame, std::move(method), user_gesture});
    if (allowed && main_frame.value_or(true))
        current_url = std::move(url);
    return allowed;
}

std::optional<std::string> HeadlessWindow::request_new_window(NewWindowRequest request)
{
    auto* popup = m_host.new_window_requested(request);
    if (!popup)
        return std::nullopt;
    return static_cast<HeadlessWindow*>(popup)->label;
}

bool HeadlessWindow::request_download(std::string url, std::filesystem::path& destination)
{
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::Requested;
    event.url = std::move(url);
    // destination is both input and output: the host may rewrite event.destination, and that value
    // is copied back even when the download is refused.
    event.destination = destination;
    bool allowed = m_host.download(event);
    destination = event.destination;
    return allowed;
}

void HeadlessWindow::finish_download(std::string url, std::optional<std::filesystem::path> path, bool success)
{
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::Finished;
    event.url = std::move(url);
    event.path = std::move(path);
    event.success = success;
    m_host.download(event);
}

void HeadlessWindow::page_load(PageLoadEvent::Kind kind, std::string url, bool failed)
{
    // Every kind but Finished moves current_url, so a finished event for another address does not
    // change what url() reports.
    if (kind != PageLoadEvent::Kind::Finished)
        current_url = url;
    m_host.page_load(PageLoadEvent{kind, std::move(url), failed});
}

void HeadlessWindow::document_title(std::string title)
{
    m_host.title_changed(title);
}

void HeadlessWindow::user_zoom(double factor)
{
    // Unlike set_zoom, a zoom made by the user is not logged in calls and cannot be made to fail,
    // and the host is told of it.
    zoom_factor = factor;
    m_host.zoom_changed(factor);
}

void HeadlessWindow::page_process_ended(std::string reason)
{
    m_host.page_process_ended(reason);
}

bool HeadlessWindow::load_failed(std::string url, LoadFailureCause cause, std::string message)
{
    return m_host.load_failed(LoadFailure{std::move(url), cause, std::move(message)});
}

bool HeadlessWindow::request_close()
{
    // The window may be deleted during the request; only the backend's
    // registry says afterwards whether it is gone.
    std::string own_label = label;
    HeadlessBackend& backend = m_backend;
    m_host.close_requested();
    // True when the host's handling removed this window from the registry, for instance by
    // destroying it. The local copies keep this check from touching members of a deleted window.
    return backend.window(own_label) != this;
}

void HeadlessWindow::focus_changed(bool now_focused)
{
    // State is updated before the event, so a host that asks is_focused() from inside window_event
    // sees the new value.
    focused = now_focused;
    WindowEvent event;
    event.kind = WindowEvent::Kind::Focused;
    event.focused = now_focused;
    m_host.window_event(event);
}

void HeadlessWindow::resized(Size new_size)
{
    size = new_size;
    WindowEvent event;
    event.kind = WindowEvent::Kind::Resized;
    event.size = new_size;
    m_host.window_event(event);
}

void HeadlessWindow::moved(Position new_position)
{
    window_position = new_position;
    WindowEvent event;
    event.kind = WindowEvent::Kind::Moved;
    event.position = new_position;
    m_host.window_event(event);
}

std::shared_ptr<PageCall> HeadlessWindow::invoke(std::string command, Json args, InvokeOptions options)
{
    // page_url first changes the address the window reports, as if the page had moved there. A raw
    // body replaces the JSON arguments, and the secret falls back to the one found in the init
    // script.
    if (options.page_url)
        current_url = *options.page_url;
    InvokeBody body = std::move(args);
    if (options.raw)
        body = RawBody{*options.raw, options.headers};
    return send(m_host, bridge_message_text(options.secret.value_or(secret()), command, body));
}

std::shared_ptr<PageCall> HeadlessWindow::post_message(std::string text)
{
    return send(m_host, text);
}

// --- HeadlessMenu

HeadlessMenu::HeadlessMenu(HeadlessBackend& backend, Menu menu) : model(std::move(menu)), m_backend(backend)
{
    m_backend.m_menu = this;
}

HeadlessMenu::~HeadlessMenu()
{
    if (m_backend.m_menu == this)
        m_backend.m_menu = nullptr;
}

Status HeadlessMenu::apply(const MenuChange& change)
{
    // The failure check comes before the model changes. A failing change, whether configured here
    // or refused by apply_menu_change, leaves both model and changes untouched.
    if (auto it = failures.find(std::string(change_name(change.kind))); it != failures.end())
        return fail(it->second);
    TRY_STATUS(apply_menu_change(model, change));
    changes.push_back(change);
    return ok();
}

// --- HeadlessTray

HeadlessTray::HeadlessTray(HeadlessBackend& backend, const TraySpec& spec, TrayHost& host)
    : id(spec.id),
      tooltip(spec.tooltip),
      icon(spec.icon),
      menu(spec.menu),
      menu_on_left_click(spec.menu_on_left_click),
      m_backend(backend),
      m_host(host)
{
    m_backend.m_trays[id] = this;
}

HeadlessTray::~HeadlessTray()
{
    auto it = m_backend.m_trays.find(id);
    if (it != m_backend.m_trays.end() && it->second == this)
        m_backend.m_trays.erase(it);
}

// The tray setters neither log calls nor fail; they only keep the latest value for inspection.
Status HeadlessTray::set_tooltip(const std::string& text)
{
    tooltip = text;
    return ok();
}

Status HeadlessTray::set_icon(const std::optional<Icon>& new_icon)
{
    icon = new_icon;
    return ok();
}

Status HeadlessTray::apply(const MenuChange& change)
{
    return apply_menu_change(menu, change);
}

Status HeadlessTray::set_menu(const Menu& new_menu)
{
    menu = new_menu;
    return ok();
}

void HeadlessTray::click(TrayEvent::Button button)
{
    TrayEvent event;
    event.kind = TrayEvent::Kind::Click;
    event.button = button;
    event.state = TrayEvent::ButtonState::Up;
    m_host.tray_event(event);
}

void HeadlessTray::choose(const std::string& item_id)
{
    // The check item is toggled before the host hears of the choice, so the host reads the new
    // checked state.
    toggle_check_item(menu, item_id);
    m_host.menu_event(item_id);
}

// --- HeadlessBackend

HeadlessBackend::HeadlessBackend() = default;
HeadlessBackend::~HeadlessBackend() = default;

void HeadlessBackend::attach(BackendHost& host)
{
    m_host = &host;
}

bool HeadlessBackend::take_wake()
{
    // Reads and clears the flag under the mutex, since wake() may be called from other threads.
    std::lock_guard lock(m_mutex);
    bool woken = m_wake;
    m_wake = false;
    return woken;
}

int HeadlessBackend::run()
{
    // An exit() that came before the loop ends it as soon as it has started.
    m_host->loop_started();
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            // Exit wins over a pending wake: when both flags are set, the loop ends without
            // running the waiting tasks.
            m_woken.wait(lock, [&] { return m_wake || m_exit; });
            if (m_exit)
                break;
            m_wake = false;
        }
        m_host->run_main_tasks();
    }
    // Reports 0 when exit() was never given a code.
    return exit_code.value_or(0);
}

void HeadlessBackend::wake()
{
    std::lock_guard lock(m_mutex);
    m_wake = true;
    m_woken.notify_all();
}

void HeadlessBackend::exit(int code)
{
    exit_code = code;
    std::lock_guard lock(m_mutex);
    // Setting the flag under the lock and notifying lets a run() already asleep in wait see it.
    m_exit = true;
    m_woken.notify_all();
}

Result<std::unique_ptr<NativeWindow>> HeadlessBackend::create_window(const NativeWindowSpec& spec, WindowHost& host)
{
    if (auto it = failures.find("create_window"); it != failures.end())
        return fail(it->second);
    // Only a creation that did not fail adds its spec to created.
    created.push_back(spec);
    return std::unique_ptr<NativeWindow>(std::make_unique<HeadlessWindow>(*this, spec, host));
}

Result<std::unique_ptr<NativeMenu>> HeadlessBackend::set_menu(const Menu& menu)
{
    if (auto it = failures.find("set_menu"); it != failures.end())
        return fail(it->second);
    return std::unique_ptr<NativeMenu>(std::make_unique<HeadlessMenu>(*this, menu));
}

Result<std::unique_ptr<NativeTray>> HeadlessBackend::create_tray(const TraySpec& spec, TrayHost& host)
{
    if (auto it = failures.find("create_tray"); it != failures.end())
        return fail(it->second);
    return std::unique_ptr<NativeTray>(std::make_unique<HeadlessTray>(*this, spec, host));
}

std::size_t HeadlessBackend::run_pending()
{
    std::size_t rounds = 0;
    // Bounded, so that work that re-posts itself forever fails a test
    // instead of hanging it.
    while (take_wake() && rounds < 100000) {
        m_host->run_main_tasks();
        ++rounds;
    }
    // The count lets a test check how many rounds of main tasks ran; 100000 means the limit was
    // hit.
    return rounds;
}

bool HeadlessBackend::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        run_pending();
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // done() may turn true without any main-thread work (a worker
        // finishing), so it is polled as well.
        std::unique_lock lock(m_mutex);
        // Sleeps until the deadline or 2 ms, whichever is sooner, and wakes early on a wake. With
        // a 10 ms timeout, done() is checked about five times if nothing else happens.
        m_woken.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(2)),
                           [&] { return m_wake; });
    }
}

std::shared_ptr<PageCall> HeadlessBackend::call(std::string_view label, std::string command, Json args,
                                                InvokeOptions options, std::chrono::milliseconds timeout)
{
    auto* view = window(label);
    // An unknown label yields a call that is not done and carries only an error, returned without
    // waiting.
    if (!view) {
        auto none = std::make_shared<PageCall>();
        none->error = fmt::format("no window {}", label);
        return none;
    }
    auto result = view->invoke(std::move(command), std::move(args), std::move(options));
    // On timeout the call comes back with done still false; the caller tells this from the result
    // itself.
    run_until([&] { return result->done; }, timeout);
    return result;
}

HeadlessWindow* HeadlessBackend::window(std::string_view label) const
{
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second;
}

std::vector<std::string> HeadlessBackend::window_labels() const
{
    std::vector<std::string> labels;
    for (auto& [label, window] : m_windows)
        labels.push_back(label);
    return labels;
}

HeadlessTray* HeadlessBackend::tray(std::string_view id) const
{
    auto it = m_trays.find(id);
    return it == m_trays.end() ? nullptr : it->second;
}

void HeadlessBackend::choose_menu_item(const std::string& item_id)
{
    // The menu model, when there is one, is toggled first; the host hears of the item even when no
    // menu has been set.
    if (m_menu)
        toggle_check_item(m_menu->model, item_id);
    m_host->menu_event(item_id);
}

}  // namespace zelmar::framework::headless
