/*
 * Carries the web backend's reports on a window to the program's hooks and the application's
 * listeners, and implements the Window handle's operations on top of a shared WindowEntry. The
 * entry holds the label, hooks, the view's secret, the native window and an open flag; its report
 * methods run on the main thread, and every hook call is wrapped so that an exception is logged
 * and replaced by a fallback answer. Handle operations go through on_native, which carries the
 * call to the main thread with call_on_main and fails once the window is closed or the application
 * has ended. destroyed() clears the open flag once, tells the application and defers freeing the
 * native window past the current event.
 */
#include "framework/window.h"

#include <fmt/format.h>

#include "base/log.h"
#include "framework/app_core.h"
#include "framework/page_channel.h"

namespace zelmar::framework {

namespace {

constexpr std::string_view log_target = "zelmar_desktop::framework";

std::string closed_text(std::string_view label)
{
    return fmt::format("window {} is closed", label);
}

// Runs one of the program's hooks. An exception is a bug of the program; it
// must not cross the web engine's C frames, so it is logged and the hook
// counts as having answered `fallback`.
template <class R, class F>
R guarded(std::string_view hook, std::string_view label, R fallback, F&& fn)
{
    try {
        return fn();
    } catch (const std::exception& e) {
        log::error(log_target, "the {} hook of window {} failed: {}", hook, label, e.what());
    } catch (...) {
        log::error(log_target, "the {} hook of window {} failed", hook, label);
    }
    return fallback;
}

// The void form feeds the template above a hook that answers true and throws that answer away, so
// hooks returning nothing get the same logging.
template <class F>
void guarded(std::string_view hook, std::string_view label, F&& fn)
{
    guarded(hook, label, true, [&] {
        fn();
        return true;
    });
}

}  // namespace

std::string WindowUrl::resolve() const
{
    return kind == Kind::App ? asset_url(value) : value;
}

// --- WindowEntry: the backend's reports, on the main thread

WindowEntry::WindowEntry(std::weak_ptr<AppCore> core_, std::string label_, WindowHooks hooks_)
    : core(std::move(core_)), label(std::move(label_)), hooks(std::move(hooks_)), secret(make_view_secret())
{
}

bool WindowEntry::navigation_requested(const NavigationRequest& request)
{
    // Without a hook, an open window allows the navigation and a closed one blocks it; a closed
    // window never reaches the hook.
    if (!open.load() || !hooks.on_navigation)
        return open.load();
    // A hook that fails blocks the navigation.
    return guarded("navigation", label, false, [&] { return hooks.on_navigation(handle(), request); });
}

NativeWindow* WindowEntry::new_window_requested(const NewWindowRequest& request)
{
    // A closed window or a missing hook denies the popup, and so does a hook that throws, since
    // the fallback is an empty optional.
    if (!open.load() || !hooks.on_new_window)
        return nullptr;
    auto popup = guarded("new-window", label, std::optional<Window>(),
                         [&] { return hooks.on_new_window(handle(), request); });
    // A returned handle to no window counts as a denial; otherwise the backend gets the popup
    // window's native object to hold the new view.
    if (!popup || !popup->entry())
        return nullptr;
    return popup->entry()->native.get();
}

bool WindowEntry::download(DownloadEvent& event)
{
    // Downloads go ahead when there is no hook, but a hook that throws stops them; unlike
    // navigation, the open flag is not looked at.
    if (!hooks.on_download)
        return true;
    return guarded("download", label, false, [&] { return hooks.on_download(handle(), event); });
}

void WindowEntry::page_load(const PageLoadEvent& event)
{
    if (hooks.on_page_load)
        guarded("page-load", label, [&] { hooks.on_page_load(handle(), event); });
}

void WindowEntry::title_changed(const std::string& title)
{
    if (hooks.on_title_changed)
        guarded("title", label, [&] { hooks.on_title_changed(handle(), title); });
}

void WindowEntry::zoom_changed(double factor)
{
    if (hooks.on_zoom_changed)
        guarded("zoom", label, [&] { hooks.on_zoom_changed(handle(), factor); });
}

bool WindowEntry::load_failed(const LoadFailure& failure)
{
    // False, with no hook or when the hook throws, leaves the engine to show its own error page.
    if (!hooks.on_load_failed)
        return false;
    return guarded("load-failed", label, false, [&] { return hooks.on_load_failed(handle(), failure); });
}

void WindowEntry::page_process_ended(const std::string& reason)
{
    if (open.load() && hooks.on_page_process_ended)
        guarded("page-process", label, [&] { hooks.on_page_process_ended(handle(), reason); });
}

bool WindowEntry::request_close()
{
    auto app = core.lock();
    // There is nothing to close once the application has ended or the native window has been moved
    // out by destroyed().
    if (!app || !native)
        return false;
    WindowEvent event;
    event.kind = WindowEvent::Kind::CloseRequested;
    guarded("close", label, [&] { app->deliver_window_event(*this, event); });
    // native is read again after the listeners have run, since destroyed() moves it out if the
    // window went away during delivery; true comes back only when destroy was called.
    if (event.close_prevented() || !native)
        return false;
    native->destroy();
    return true;
}

void WindowEntry::close_requested()
{
    // The backend's own close request goes through the same hooks and listeners; whether the
    // window closed is not reported back.
    request_close();
}

void WindowEntry::window_event(WindowEvent& event)
{
    auto app = core.lock();
    if (!app || !open.load())
        return;
    guarded("window-event", label, [&] { app->deliver_window_event(*this, event); });
}

void WindowEntry::destroyed()
{
    // exchange lets only the first report do the clean-up, so a second destruction report returns
    // at once.
    if (!open.exchange(false))
        return;
    auto app = core.lock();
    if (!app)
        return;
    // Keep this entry alive through the listeners, whatever they drop.
    auto self = shared_from_this();
    app->forget_window(label);
    // The native window may be the caller; it is deleted once the current
    // event is over.
    if (native) {
        // The posted no-op task holds the last shared owner, so the native window is freed when
        // the queue runs and drops that task, not within the backend's call.
        auto finished = std::shared_ptr<NativeWindow>(std::move(native));
        if (!app->queue.post([finished] {}))
            app->finished_windows.push_back(std::move(finished));  // deleted at shutdown
    }
    WindowEvent event;
    event.kind = WindowEvent::Kind::Destroyed;
    guarded("window-event", label, [&] { app->deliver_window_event(*this, event); });
}

void WindowEntry::script_message(PostedText& text, std::function<void(Reply reply)> reply)
{
    auto app = core.lock();
    if (!app || !native) {
        reply(reply_error(closed_text(label)));
        return;
    }
    // Nothing of the message but its secret is looked at before that secret
    // has been found right.
    auto message = read_posted_message(text, secret, app->callbacks.message_limit);
    // Any failure is answered through reply at once; only a refusal for a wrong secret is logged,
    // and the reply carries the reader's own error text.
    if (!message) {
        if (message.error().text == refused_message_text)
            log::info(log_target, "a message without the view's secret was refused in window {}", label);
        reply(reply_error(message.error().text));
        return;
    }
    // The page's address is taken when the message arrives and goes into the invocation, as an
    // empty string when the view reports none.
    auto page_url = native->url();
    std::weak_ptr<AppCore> weak = app;
    // The responder holds the application weakly: an answer arriving after the application has
    // ended is dropped, otherwise it is carried to the main thread from whichever thread answers.
    Responder responder(message->command, [weak, reply = std::move(reply)](Reply answer) {
        auto owner = weak.lock();
        if (!owner)
            return;
        AppHandle(owner).run_on_main([reply, answer = std::move(answer)]() mutable { reply(std::move(answer)); });
    });
    Invocation call{
        .command = std::move(message->command),
        .window = handle(),
        .page_url = page_url ? std::move(*page_url) : std::string(),
        .body = std::move(message->body),
        .responder = std::move(responder),
    };
    app->dispatch(call);
}

// --- Window: the handle

Window::Window(std::shared_ptr<WindowEntry> entry) : m_entry(std::move(entry)) {}

const std::string& Window::label() const
{
    // A static empty string lets a handle to no window still return a reference.
    static const std::string none;
    return m_entry ? m_entry->label : none;
}

AppHandle Window::app() const
{
    return m_entry ? AppHandle(m_entry->core.lock()) : AppHandle();
}

bool Window::is_open() const
{
    return m_entry && m_entry->open.load();
}

namespace {

// Runs fn with the native window on the main thread.
template <class F>
auto on_native(const std::shared_ptr<WindowEntry>& entry, F fn) -> std::invoke_result_t<F&, NativeWindow&>
{
    // These two failures are decided on the calling thread, before any hop to the main thread.
    if (!entry)
        return fail("no window");
    auto core = entry->core.lock();
    if (!core)
        return fail("the application has ended");
    return AppHandle(core).call_on_main([entry, fn = std::move(fn)]() mutable -> std::invoke_result_t<F&, NativeWindow&> {
        // The check runs again on the main thread, where destroyed() clears open and native, so a
        // window that closes while the call waits still fails cleanly.
        if (!entry->native || !entry->open.load())
            return fail(closed_text(entry->label));
        return fn(*entry->native);
    });
}

}  // namespace

Status Window::show() const
{
    return on_native(m_entry, [](NativeWindow& w) { return w.show(); });
}

Status Window::hide() const
{
    return on_native(m_entry, [](NativeWindow& w) { return w.hide(); });
}

Status Window::unminimize() const
{
    return on_native(m_entry, [](NativeWindow& w) { return w.unminimize(); });
}

Status Window::minimize() const
{
    return on_native(m_entry, [](NativeWindow& w) { return w.minimize(); });
}

Status Window::maximize() const
{
    return on_native(m_entry, [](NativeWindow& w) { return w.maximize(); });
}

Status Window::set_focus() const
{
    auto entry = m_entry;
    return on_native(m_entry, [entry](NativeWindow& w) {
        auto core = entry->core.lock();
        // An activation token held by the application is used once: exchange empties it, so a
        // later set_focus falls back to plain focus.
        if (!core || core->activation_token.empty())
            return w.set_focus();
        return w.activate(std::exchange(core->activation_token, std::string()));
    });
}

Result<bool> Window::close() const
{
    auto entry = m_entry;
    // Closing runs request_close on the main thread, so hooks and listeners may prevent it just as
    // for a close the user asks for.
    return on_native(m_entry, [entry](NativeWindow&) -> Result<bool> { return entry->request_close(); });
}

Status Window::set_title(std::string title) const
{
    return on_native(m_entry, [title = std::move(title)](NativeWindow& w) { return w.set_title(title); });
}

Result<std::string> Window::title() const
{
    return on_native(m_entry, [](NativeWindow& w) { return w.title(); });
}

Result<bool> Window::is_focused() const
{
    return on_native(m_entry, [](NativeWindow& w) { return w.is_focused(); });
}

Result<bool> Window::is_visible() const
{
    return on_native(m_entry, [](NativeWindow& w) { return w.is_visible(); });
}

Result<bool> Window::is_minimized() const
{
    return on_native(m_entry, [](NativeWindow& w) { return w.is_minimized(); });
}

Result<bool> Window::is_maximized() const
{
    return on_native(m_entry, [](NativeWindow& w) { return w.is_maximized(); });
}

Result<Size> Window::inner_size() const
{
    return on_native(m_entry, [](NativeWindow& w) { return w.inner_size(); });
}

Status Window::set_inner_size(Size size) const
{
    return on_native(m_entry, [size](NativeWindow& w) { return w.set_inner_size(size); });
}

Result<Position> Window::position() const
{
    return on_native(m_entry, [](NativeWindow& w) { return w.position(); });
}

Status Window::set_position(Position position) const
{
    return on_native(m_entry, [position](NativeWindow& w) { return w.set_position(position); });
}

Status Window::navigate(std::string url) const
{
    return on_native(m_entry, [url = std::move(url)](NativeWindow& w) { return w.navigate(url); });
}

Status Window::reload() const
{
    return on_native(m_entry, [](NativeWindow& w) { return w.reload(); });
}

Status Window::print() const
{
    return on_native(m_entry, [](NativeWindow& w) { return w.print(); });
}

Status Window::eval(std::string script) const
{
    return on_native(m_entry, [script = std::move(script)](NativeWindow& w) { return w.eval(script); });
}

Status Window::set_zoom(double factor) const
{
    return on_native(m_entry, [factor](NativeWindow& w) { return w.set_zoom(factor); });
}

Result<double> Window::zoom() const
{
    return on_native(m_entry, [](NativeWindow& w) { return w.zoom(); });
}

Result<std::string> Window::url() const
{
    return on_native(m_entry, [](NativeWindow& w) { return w.url(); });
}

Status Window::set_icon(std::optional<Icon> icon) const
{
    // The pixels must be width × height × 4 RGBA bytes, so a 16×16 icon needs 1024; a zero side or
    // any other length fails before leaving this thread, and none skips the check.
    if (icon && (icon->width == 0 || icon->height == 0 ||
                 icon->rgba.size() != std::size_t{icon->width} * icon->height * 4))
        return fail("the icon's pixels do not match its size");
    return on_native(m_entry, [icon = std::move(icon)](NativeWindow& w) { return w.set_icon(icon); });
}

void Window::capture(std::move_only_function<void(Result<Bytes>)> done) const
{
    // The callback sits in a shared pointer so that this function still holds it when the task
    // cannot be queued.
    auto shared_done = std::make_shared<std::move_only_function<void(Result<Bytes>)>>(std::move(done));
    auto core = m_entry ? m_entry->core.lock() : nullptr;
    if (!core) {
        (*shared_done)(fail("the application has ended"));
        return;
    }
    auto entry = m_entry;
    bool queued = AppHandle(core).run_on_main([entry, shared_done] {
        if (!entry->native || !entry->open.load()) {
            (*shared_done)(fail(closed_text(entry->label)));
            return;
        }
        entry->native->capture(std::move(*shared_done));
    });
    // Once the task has handed the callback to the backend, the shared one is empty; the check
    // keeps done from running twice, and a task that was never queued leaves done to get the
    // loop-stopped error.
    if (!queued && *shared_done)
        (*shared_done)(fail(std::string(loop_stopped_text)));
}

std::future<Result<Bytes>> Window::capture() const
{
    auto promise = std::make_shared<std::promise<Result<Bytes>>>();
    auto future = promise->get_future();
    // The promise lives in the callback only: a backend that drops the
    // callback unanswered breaks it, and the waiting side sees that.
    struct Deliver {
        std::unique_ptr<std::promise<Result<Bytes>>> promise;
        void operator()(Result<Bytes> result)
        {
            // A second call finds the promise reset and does nothing, since setting a std::promise
            // twice throws.
            if (promise) {
                promise->set_value(std::move(result));
                promise.reset();
            }
        }
    };
    // std::promise cannot be copied, so it moves into a unique_ptr owned by Deliver; the shared
    // promise made first only serves to take the future before that move.
    auto owned = std::make_unique<std::promise<Result<Bytes>>>(std::move(*promise));
    capture(Deliver{std::move(owned)});
    return future;
}

}  // namespace zelmar::framework
