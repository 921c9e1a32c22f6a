#include "framework/gtk/gtk_window.h"

#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include <libsoup/soup.h>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "framework/page_channel.h"
#include "framework/gtk/gtk_internals.h"
#include "framework/gtk/idle.h"
#include "framework/gtk/load_failure_cause.h"
#include "framework/gtk/top_frame_rule.h"
#include "framework/gtk/window_activation.h"

namespace zelmar::framework::gtk {

namespace {

constexpr std::string_view log_target = "zelmar_desktop::framework";
constexpr const char* window_key = "zelmar-window";

std::string text_or_empty(const char* text)
{
    return text ? std::string(text) : std::string();
}

// One page call's reply: WebKit's reply object with the JavaScript context
// that the answer text is made in. An answer goes as its JSON text, an error
// as the engine's error reply with the error's text (the page script turns
// both into what the page gets). The core calls it once; if it never does,
// dropping the last copy still lets WebKit reject the page's promise.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;

    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c)))
    {
    }
    ~PendingReply()
    {
        if (reply)
            webkit_script_message_reply_return_error_message(reply, "the desktop gave no answer");
        release();
    }
    void answer(const Reply& answer)
    {
        if (!reply)
            return;
        if (answer.ok) {
            JSCValue* value = jsc_value_new_string(context, answer.text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
        } else {
            // The engine takes the message as a C string of UTF-8: a text of
            // the system's (a path, a message in another locale's encoding)
            // with bytes of another kind, or with a NUL, would reach the page
            // as no text at all, or cut.
            webkit_script_message_reply_return_error_message(reply, text::to_valid_utf8_without_nul(answer.text).c_str());
        }
        release();
    }
    void release()
    {
        if (reply)
            webkit_script_message_reply_unref(reply);
        reply = nullptr;
        if (context)
            g_object_unref(context);
        context = nullptr;
    }
};

// A posted text as the engine holds it, a string of the JavaScript context
// of the message, converted to UTF-8 only as far as the core reads it.
class EngineText final : public PostedText {
public:
    explicit EngineText(JSCValue* value) : m_value(value)
    {
        JSCValue* length = jsc_value_object_get_property(value, "length");
        const double units = length ? jsc_value_to_double(length) : 0;
        m_length = units > 0 ? static_cast<std::size_t>(units) : 0;
        if (length)
            g_object_unref(length);
    }

    std::size_t length() const override { return m_length; }

    std::string_view head(std::size_t count) override
    {
        if (count >= m_length)
            return whole().view();
        // A substring shares the string's characters: only its own are
        // converted.
        JSCValue* part = jsc_value_object_invoke_method(m_value, "substring", G_TYPE_UINT, 0u, G_TYPE_UINT,
                                                        static_cast<guint>(count), G_TYPE_NONE);
        m_head = part && jsc_value_is_string(part) ? exact_utf8(part) : SharedText();
        if (part)
            g_object_unref(part);
        return m_head.view();
    }

    SharedText whole() override
    {
        if (!m_whole)
            m_whole = m_length > exact_conversion_units && !holds_nul() ? c_string_utf8(m_value) : exact_utf8(m_value);
        return *m_whole;
    }

private:
    // Up to this length the engine's exact conversion costs what the C
    // string's does.
    static constexpr std::size_t exact_conversion_units = 16 * 1024;

    // The engine's byte-exact conversion. Its buffer of three bytes a unit
    // comes fresh from the engine's allocator for each large text, which
    // costs several times the C string's below (measured for 4 MiB: 20 to
    // 60 ms against 8).
    static SharedText exact_utf8(JSCValue* value)
    {
        GBytes* bytes = jsc_value_to_string_as_bytes(value);
        gsize size = 0;
        const void* start = bytes ? g_bytes_get_data(bytes, &size) : nullptr;
        std::shared_ptr<const void> owner(bytes, [](const void* held) {
            if (held)
                g_bytes_unref(static_cast<GBytes*>(const_cast<void*>(held)));
        });
        return SharedText(std::move(owner), std::string_view(static_cast<const char*>(start), start ? size : 0));
    }

    // The conversion as a C string, whose end is its first NUL: only for a
    // text that holds none.
    static SharedText c_string_utf8(JSCValue* value)
    {
        char* converted = jsc_value_to_string(value);
        const std::size_t size = converted ? std::strlen(converted) : 0;
        std::shared_ptr<const void> owner(converted, [](const void* held) { g_free(const_cast<void*>(held)); });
        return SharedText(std::move(owner), std::string_view(converted ? converted : "", size));
    }

    // Searched by the engine in its own form, at a small share of the
    // conversion's cost.
    bool holds_nul() const
    {
        GBytes* nul = g_bytes_new_static("", 1);
        JSCValue* needle = jsc_value_new_string_from_bytes(jsc_value_get_context(m_value), nul);
        g_bytes_unref(nul);
        JSCValue* found = jsc_value_object_invoke_method(m_value, "includes", JSC_TYPE_VALUE, needle, G_TYPE_NONE);
        g_object_unref(needle);
        // Not known: taken as holding one, for the exact conversion.
        const bool holds = !found || !jsc_value_is_boolean(found) || jsc_value_to_boolean(found);
        if (found)
            g_object_unref(found);
        return holds;
    }

    JSCValue* m_value;
    std::size_t m_length = 0;
    SharedText m_head;
    std::optional<SharedText> m_whole;
};

struct CaptureJob {
    std::move_only_function<void(Result<Bytes>)> done;
};

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<CaptureJob> job(static_cast<CaptureJob*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!surface) {
        std::string text = error ? error->message : "the web view gave no picture";
        if (error)
            g_error_free(error);
        job->done(fail(text));
        return;
    }
    Bytes png;
    cairo_status_t status = cairo_surface_write_to_png_stream(
        surface,
        [](void* closure, const unsigned char* data, unsigned int length) -> cairo_status_t {
            auto* out = static_cast<Bytes*>(closure);
            out->insert(out->end(), data, data + length);
            return CAIRO_STATUS_SUCCESS;
        },
        &png);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        job->done(fail(cairo_status_to_string(status)));
        return;
    }
    job->done(std::move(png));
}

NavigationRequest navigation_request(WebKitURIRequest* request, std::optional<bool> main_frame)
{
    NavigationRequest out{text_or_empty(webkit_uri_request_get_uri(request)), main_frame};
    if (const char* method = webkit_uri_request_get_http_method(request))
        out.method = method;
    return out;
}

// Whether uri is an http(s) address: the only kind the top-frame rule stops.
bool is_web_address(const char* uri)
{
    return uri && (g_ascii_strncasecmp(uri, "http:", 5) == 0 || g_ascii_strncasecmp(uri, "https:", 6) == 0);
}

const char* navigation_request_uri(WebKitPolicyDecision* decision)
{
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    return request ? webkit_uri_request_get_uri(request) : nullptr;
}

// Whether a response must be saved rather than shown.
bool is_attachment(WebKitURIResponse* response)
{
    SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
    const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
    return disposition && g_ascii_strncasecmp(disposition, "attachment", std::strlen("attachment")) == 0;
}

}  // namespace

GtkNativeWindow::GtkNativeWindow(GtkBackend& backend, const NativeWindowSpec& spec, WindowHost& host)
    : m_backend(backend), m_host(host), m_link(std::make_shared<WindowLink>(WindowLink{&host, this})), m_label(spec.label)
{
    auto& internals = backend.internals();
    auto* opener = static_cast<GtkNativeWindow*>(spec.opener);

    m_content = webkit_user_content_manager_new();
    // The framework's script (with the view's secret) and the app's, in the
    // top frame only, before any script of the page.
    WebKitUserScript* script =
        webkit_user_script_new(spec.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(m_content, script);
    webkit_user_script_unref(script);
    std::string handler(ipc_handler_name);
    std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(m_content, signal.c_str(), G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(m_content, handler.c_str(), nullptr);

    // Every view is a page of its own, with this content manager (its secret
    // and its handler), so that its calls are judged as its own. WebKit puts
    // a popup into a view related to its opener's, and such a view runs the
    // opener's user content whatever content manager it is given: a popup
    // therefore gets a view of its own (below), and the related view that
    // WebKit wants is only a catcher that never shows a page.
    GObject* view = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", internals.context,
                                          "user-content-manager", m_content, nullptr));
    m_view = WEBKIT_WEB_VIEW(g_object_ref_sink(view));
    g_object_set_data(G_OBJECT(m_view), window_key, this);

    m_window = GTK_WINDOW(g_object_ref(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
    gtk_window_set_title(m_window, spec.title.c_str());
    if (spec.inner_size.width > 0 && spec.inner_size.height > 0)
        gtk_window_set_default_size(m_window, spec.inner_size.width, spec.inner_size.height);
    if (spec.min_inner_size)
        gtk_widget_set_size_request(GTK_WIDGET(m_view), spec.min_inner_size->width, spec.min_inner_size->height);
    if (spec.position)
        gtk_window_move(m_window, spec.position->x, spec.position->y);
    if (internals.icon)
        gtk_window_set_icon(m_window, internals.icon);
    // The application menu's bar goes above the view (MenuBars::attach).
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(m_view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(m_window), box);
    gtk_widget_show(box);
    gtk_widget_show(GTK_WIDGET(m_view));

    connect_signals();

    if (!spec.top_frame_origin.empty()) {
        m_top_frame_origin = spec.top_frame_origin;
        m_awaiting_rule = true;
        // Before the first load, which waits for the rule: at once when the
        // rule is compiled already; else the window waits, and may be gone
        // by then.
        internals.top_frame_rules->with_rule(m_top_frame_origin, [link = std::weak_ptr(m_link)](WebKitUserContentFilter* rule) {
            if (auto live = link.lock(); live && live->window)
                live->window->top_frame_rule_ready(rule);
        });
    }

    if (opener && internals.creating_popup_of == opener) {
        // The window appears at the catcher's "ready-to-show", which tells the
        // geometry the page asked for; the popup's address is loaded here by
        // open_popup().
        m_awaiting_ready_to_show = true;
        m_catcher = WEBKIT_WEB_VIEW(g_object_ref_sink(
            G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener->m_view, nullptr))));
        g_signal_connect(m_catcher, "decide-policy", G_CALLBACK(on_catcher_policy), this);
        g_signal_connect(m_catcher, "create", G_CALLBACK(on_catcher_create), this);
        g_signal_connect(m_catcher, "ready-to-show", G_CALLBACK(on_ready_to_show), this);
    } else if (!spec.url.empty()) {
        load(spec.url);
    }
}

void GtkNativeWindow::load(const std::string& uri)
{
    // The rule stops web addresses alone: the program's own pages load at
    // once, while the rule is still on its way.
    if (m_awaiting_rule && is_web_address(uri.c_str())) {
        m_load_when_ruled = uri;
        return;
    }
    m_load_when_ruled.reset();
    webkit_web_view_load_uri(m_view, uri.c_str());
}

void GtkNativeWindow::decide_navigation(WebKitPolicyDecision* decision)
{
    // Asked for sub-frames too, and WebKit does not say which frame it is
    // (found by trying under 2.50: the action's frame name is none for the
    // main frame and a sub-frame alike).
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    NavigationRequest request = navigation_request(webkit_navigation_action_get_request(action), std::nullopt);
    request.user_gesture = webkit_navigation_action_is_user_gesture(action);
    // Without the rule nothing stops a top-frame form to another origin
    // before its body leaves: such a form is judged as the main frame's,
    // whichever frame sends it (one in a frame of another site with it).
    if (m_without_rule && request.method != "GET" && outside_top_frame_origin(request.url.c_str()))
        request.main_frame = true;
    if (!m_host.navigation_requested(request)) {
        webkit_policy_decision_ignore(decision);
        return;
    }
    if (outside_top_frame_origin(request.url.c_str()))
        m_outside_navigation = request;
    webkit_policy_decision_use(decision);
}

void GtkNativeWindow::drop_held_navigations()
{
    for (auto* decision : std::exchange(m_held_navigations, {})) {
        webkit_policy_decision_ignore(decision);
        g_object_unref(decision);
    }
}

void GtkNativeWindow::top_frame_rule_ready(WebKitUserContentFilter* rule)
{
    // Without its rule the window still loads: the policy's own judgement of
    // each response keeps another site out of the top frame, only later, and
    // a form to another origin is refused before it leaves (on_decide_policy).
    if (rule)
        webkit_user_content_manager_add_filter(m_content, rule);
    m_without_rule = !rule;
    m_awaiting_rule = false;
    // The engine has the rule before it hears the first answer: what it
    // loads from here on is judged by it. The core's answer to one may close
    // the window, which then drops the rest.
    const std::weak_ptr link = m_link;
    for (auto* decision : std::exchange(m_held_navigations, {})) {
        auto live = link.lock();
        if (live && live->window && !m_destroyed)
            decide_navigation(decision);
        else
            webkit_policy_decision_ignore(decision);
        g_object_unref(decision);
    }
    auto live = link.lock();
    if (!live || !live->window || m_destroyed)
        return;
    if (auto uri = std::exchange(m_load_when_ruled, std::nullopt))
        webkit_web_view_load_uri(m_view, uri->c_str());
}

bool GtkNativeWindow::outside_top_frame_origin(const char* uri) const
{
    if (m_top_frame_origin.empty() || !uri)
        return false;
    auto address = Url::parse(uri);
    return address && (address->scheme() == "http" || address->scheme() == "https") &&
           address->origin().serialize() != m_top_frame_origin;
}

void GtkNativeWindow::report_stopped_top_frame_load(const std::string& failed_uri)
{
    NavigationRequest request{failed_uri, true};
    auto let_by = std::exchange(m_outside_navigation, std::nullopt);
    // A failed address of the origin itself is a redirect's start: what was
    // stopped is the redirect's target.
    if (let_by && (let_by->url == failed_uri || !outside_top_frame_origin(failed_uri.c_str()))) {
        request.url = let_by->url;
        request.method = let_by->method;
        request.user_gesture = let_by->user_gesture;
    }
    // The host has its answer applied already; the decision stands either way.
    (void)m_host.navigation_requested(request);
}

GtkNativeWindow::~GtkNativeWindow()
{
    m_link->host = nullptr;
    m_link->window = nullptr;
    disconnect_signals();
    drop_held_navigations();
    g_object_set_data(G_OBJECT(m_view), window_key, nullptr);
    drop_catcher();
    if (!m_destroyed)
        gtk_widget_destroy(GTK_WIDGET(m_window));
    g_object_unref(m_view);
    g_object_unref(m_content);
    g_object_unref(m_window);
}

GtkNativeWindow* GtkNativeWindow::of(WebKitWebView* view)
{
    return view ? static_cast<GtkNativeWindow*>(g_object_get_data(G_OBJECT(view), window_key)) : nullptr;
}

void GtkNativeWindow::connect_signals()
{
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(m_view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(m_view, "ready-to-show", G_CALLBACK(on_ready_to_show), this);
    g_signal_connect(m_view, "close", G_CALLBACK(on_view_close), this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_view, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(m_view, "load-failed-with-tls-errors", G_CALLBACK(on_load_failed_with_tls_errors), this);
    g_signal_connect(m_view, "notify::title", G_CALLBACK(on_title), this);
    g_signal_connect(m_view, "notify::zoom-level", G_CALLBACK(on_zoom), this);
    g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(m_window, "focus-in-event", G_CALLBACK(on_focus), this);
    g_signal_connect(m_window, "focus-out-event", G_CALLBACK(on_focus), this);
    g_signal_connect(m_window, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(m_window, "window-state-event", G_CALLBACK(on_window_state), this);
    g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);
}

void GtkNativeWindow::open_popup(const std::string& url)
{
    if (!url.empty())
        load(url);
}

void GtkNativeWindow::drop_catcher()
{
    if (!m_catcher)
        return;
    g_signal_handlers_disconnect_by_data(m_catcher, this);
    // Its page closes with it, and the opener's handle on it reads closed.
    g_object_unref(std::exchange(m_catcher, nullptr));
}

gboolean GtkNativeWindow::on_catcher_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType,
                                            gpointer)
{
    // The catcher shows no page: whatever the opener's side asks it to load.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* GtkNativeWindow::on_catcher_create(WebKitWebView*, WebKitNavigationAction*, gpointer)
{
    return nullptr;
}

void GtkNativeWindow::disconnect_signals()
{
    g_signal_handlers_disconnect_by_data(m_view, this);
    g_signal_handlers_disconnect_by_data(m_window, this);
    g_signal_handlers_disconnect_by_data(m_content, this);
}

Status GtkNativeWindow::alive() const
{
    if (m_destroyed)
        return fail(fmt::format("window {} is closed", m_label));
    return ok();
}

void GtkNativeWindow::report_destroyed()
{
    if (m_destroyed)
        return;
    m_destroyed = true;
    m_link->host = nullptr;
    // What the view still says while it is taken down (a cancelled load, a
    // focus change) is no news to the core: the window is gone.
    disconnect_signals();
    drop_held_navigations();
    // The core may hand this object over for deletion here; nothing of it is
    // touched after the call.
    m_host.destroyed();
}

// --- operations

Status GtkNativeWindow::show()
{
    TRY_STATUS(alive());
    if (m_awaiting_ready_to_show) {
        m_show_wanted = true;
        return ok();
    }
    gtk_widget_show(GTK_WIDGET(m_window));
    return ok();
}

Status GtkNativeWindow::hide()
{
    TRY_STATUS(alive());
    m_show_wanted = false;
    gtk_widget_hide(GTK_WIDGET(m_window));
    return ok();
}

Status GtkNativeWindow::minimize()
{
    TRY_STATUS(alive());
    gtk_window_iconify(m_window);
    return ok();
}

Status GtkNativeWindow::unminimize()
{
    TRY_STATUS(alive());
    gtk_window_deiconify(m_window);
    return ok();
}

Status GtkNativeWindow::maximize()
{
    TRY_STATUS(alive());
    gtk_window_maximize(m_window);
    return ok();
}

Status GtkNativeWindow::set_focus()
{
    TRY_STATUS(alive());
    gtk_window_present(m_window);
    return ok();
}

Status GtkNativeWindow::activate(const std::string& activation_token)
{
    TRY_STATUS(alive());
    present_with_activation_token(m_window, activation_token);
    return ok();
}

void GtkNativeWindow::destroy()
{
    if (!m_destroyed)
        gtk_widget_destroy(GTK_WIDGET(m_window));
}

Status GtkNativeWindow::set_title(const std::string& title)
{
    TRY_STATUS(alive());
    gtk_window_set_title(m_window, title.c_str());
    return ok();
}

Result<std::string> GtkNativeWindow::title()
{
    TRY_STATUS(alive());
    return text_or_empty(gtk_window_get_title(m_window));
}

Result<bool> GtkNativeWindow::is_focused()
{
    TRY_STATUS(alive());
    return static_cast<bool>(gtk_window_is_active(m_window));
}

Result<bool> GtkNativeWindow::is_visible()
{
    TRY_STATUS(alive());
    return m_show_wanted || gtk_widget_get_visible(GTK_WIDGET(m_window));
}

Result<bool> GtkNativeWindow::is_minimized()
{
    TRY_STATUS(alive());
    return m_minimized;
}

Result<bool> GtkNativeWindow::is_maximized()
{
    TRY_STATUS(alive());
    return static_cast<bool>(gtk_window_is_maximized(m_window));
}

Result<Size> GtkNativeWindow::inner_size()
{
    TRY_STATUS(alive());
    Size size;
    gtk_window_get_size(m_window, &size.width, &size.height);
    return size;
}

Status GtkNativeWindow::set_inner_size(Size size)
{
    TRY_STATUS(alive());
    if (size.width <= 0 || size.height <= 0)
        return fail(fmt::format("not a window size: {}x{}", size.width, size.height));
    gtk_window_resize(m_window, size.width, size.height);
    return ok();
}

Result<Position> GtkNativeWindow::position()
{
    TRY_STATUS(alive());
    Position position;
    gtk_window_get_position(m_window, &position.x, &position.y);
    return position;
}

Status GtkNativeWindow::set_position(Position position)
{
    TRY_STATUS(alive());
    gtk_window_move(m_window, position.x, position.y);
    return ok();
}

Status GtkNativeWindow::navigate(const std::string& url)
{
    TRY_STATUS(alive());
    load(url);
    return ok();
}

Status GtkNativeWindow::reload()
{
    TRY_STATUS(alive());
    // Before the first load there is nothing to load again but what waits.
    if (!m_load_when_ruled)
        webkit_web_view_reload(m_view);
    return ok();
}

Status GtkNativeWindow::print()
{
    TRY_STATUS(alive());
    // The print dialog runs a loop of its own; started from an idle callback
    // it never runs inside a task of the core's queue.
    struct PrintJob {
        std::weak_ptr<WindowLink> link;
        WebKitWebView* view;
        GtkWindow* window;
    };
    auto* job = new PrintJob{m_link, WEBKIT_WEB_VIEW(g_object_ref(m_view)), GTK_WINDOW(g_object_ref(m_window))};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* job = static_cast<PrintJob*>(data);
            auto link = job->link.lock();
            if (link && link->host) {
                WebKitPrintOperation* operation = webkit_print_operation_new(job->view);
                webkit_print_operation_run_dialog(operation, job->window);
                g_object_unref(operation);
            }
            return G_SOURCE_REMOVE;
        },
        job,
        [](gpointer data) {
            auto* job = static_cast<PrintJob*>(data);
            g_object_unref(job->view);
            g_object_unref(job->window);
            delete job;
        });
    return ok();
}

Status GtkNativeWindow::eval(const std::string& script)
{
    TRY_STATUS(alive());
    webkit_web_view_evaluate_javascript(m_view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return ok();
}

Status GtkNativeWindow::set_zoom(double factor)
{
    TRY_STATUS(alive());
    if (!std::isfinite(factor) || factor <= 0)
        return fail(fmt::format("not a zoom factor: {}", factor));
    webkit_web_view_set_zoom_level(m_view, factor);
    return ok();
}

Result<double> GtkNativeWindow::zoom()
{
    TRY_STATUS(alive());
    return webkit_web_view_get_zoom_level(m_view);
}

Result<std::string> GtkNativeWindow::url()
{
    TRY_STATUS(alive());
    return text_or_empty(webkit_web_view_get_uri(m_view));
}

void GtkNativeWindow::capture(std::move_only_function<void(Result<Bytes>)> done)
{
    if (auto live = alive(); !live) {
        done(std::unexpected(live.error()));
        return;
    }
    auto* job = new CaptureJob{std::move(done)};
    webkit_web_view_get_snapshot(m_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 on_snapshot, job);
}

Status GtkNativeWindow::set_icon(const std::optional<Icon>& icon)
{
    TRY_STATUS(alive());
    if (!icon) {
        gtk_window_set_icon(m_window, m_backend.internals().icon);
        return ok();
    }
    GdkPixbuf* pixbuf = make_pixbuf(*icon);
    if (!pixbuf)
        return fail("the icon's pixels do not match its size");
    gtk_window_set_icon(m_window, pixbuf);
    g_object_unref(pixbuf);
    return ok();
}

// --- signals

gboolean GtkNativeWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer data)
{
    auto* self = static_cast<GtkNativeWindow*>(data);
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        // A web address waits for the top-frame rule, which must be in force
        // before its request (or a redirect of it) can leave; the engine
        // holds the navigation until it is decided.
        if (self->m_awaiting_rule && is_web_address(navigation_request_uri(decision))) {
            self->m_held_navigations.push_back(WEBKIT_POLICY_DECISION(g_object_ref(decision)));
            return TRUE;
        }
        self->decide_navigation(decision);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        // Let it through to "create", where the core decides.
        webkit_policy_decision_use(decision);
        return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        // Asked for the main resource of every frame; here WebKit says
        // whether it is the main frame's. The method goes with it: a form's
        // answer is no address for the browser, which could only ask for it
        // without the form.
        auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        NavigationRequest request = navigation_request(
            webkit_response_policy_decision_get_request(response_decision),
            static_cast<bool>(webkit_response_policy_decision_is_main_frame_main_resource(response_decision)));
        if (!self->m_host.navigation_requested(request)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (!webkit_response_policy_decision_is_mime_type_supported(response_decision) ||
            is_attachment(webkit_response_policy_decision_get_response(response_decision)))
            webkit_policy_decision_download(decision);
        else
            webkit_policy_decision_use(decision);
        return TRUE;
    }
    default:
        return FALSE;
    }
}

GtkWidget* GtkNativeWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data)
{
    auto* self = static_cast<GtkNativeWindow*>(data);
    auto& internals = self->m_backend.internals();
    // WebKitGTK tells the geometry the page asked for (WebKitWindowProperties)
    // only on the new view, just before "ready-to-show": the popup applies it
    // itself then, so the request carries the address only.
    NewWindowRequest request{text_or_empty(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)))};
    auto* previous = internals.creating_popup_of;
    internals.creating_popup_of = self;
    NativeWindow* popup = self->m_host.new_window_requested(request);
    internals.creating_popup_of = previous;
    auto* window = dynamic_cast<GtkNativeWindow*>(popup);
    if (!window)
        return nullptr;
    if (!window->m_awaiting_ready_to_show) {
        // WebKit needs a new view related to this one; a window that already
        // existed (or one made without this opener) cannot take the popup.
        log::info(log_target, "popup refused: window {} was not made for it", window->m_label);
        return nullptr;
    }
    window->open_popup(request.url);
    return GTK_WIDGET(window->m_catcher);
}

void GtkNativeWindow::on_ready_to_show(WebKitWebView* catcher, gpointer data)
{
    auto* self = static_cast<GtkNativeWindow*>(data);
    if (!self->m_awaiting_ready_to_show || self->m_destroyed)
        return;
    self->m_awaiting_ready_to_show = false;
    // Found by trying: the fields that window.open's features leave out are
    // 0 here, so only a size the page gave (both sides) and a position with
    // either side set are applied.
    GdkRectangle geometry{};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(catcher), &geometry);
    if (geometry.width > 0 && geometry.height > 0)
        gtk_window_resize(self->m_window, geometry.width, geometry.height);
    if (geometry.x != 0 || geometry.y != 0)
        gtk_window_move(self->m_window, geometry.x, geometry.y);
    if (self->m_show_wanted)
        gtk_widget_show(GTK_WIDGET(self->m_window));
    // Not in its own signal: the catcher goes once the engine is done with it.
    run_when_idle([link = std::weak_ptr(self->m_link)] {
        if (auto live = link.lock(); live && live->window)
            live->window->drop_catcher();
    });
}

void GtkNativeWindow::on_view_close(WebKitWebView*, gpointer data)
{
    // window.close() of the page: a close request like the user's.
    static_cast<GtkNativeWindow*>(data)->m_host.close_requested();
}

void GtkNativeWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    auto* self = static_cast<GtkNativeWindow*>(data);
    PageLoadEvent load;
    switch (event) {
    case WEBKIT_LOAD_STARTED:
        self->m_tls_flags.reset();
        self->m_load_failed = false;
        load.kind = PageLoadEvent::Kind::Started;
        break;
    case WEBKIT_LOAD_COMMITTED:
        load.kind = PageLoadEvent::Kind::Committed;
        break;
    case WEBKIT_LOAD_FINISHED:
        load.kind = PageLoadEvent::Kind::Finished;
        // WebKit ends a failed load too, the one a later load cancelled
        // included, with the document that stays.
        load.failed = std::exchange(self->m_load_failed, false);
        break;
    default:
        return;
    }
    load.url = text_or_empty(webkit_web_view_get_uri(view));
    self->m_host.page_load(load);
}

gboolean GtkNativeWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error, gpointer data)
{
    auto* self = static_cast<GtkNativeWindow*>(data);
    self->m_load_failed = true;
    if (error && error->domain == WEBKIT_POLICY_ERROR && error->code == blocked_by_content_rule &&
        !self->m_top_frame_origin.empty()) {
        // No request left: the page stays as it was, with no error page, and
        // the navigation is the core's to judge as the main frame's.
        self->m_tls_flags.reset();
        self->report_stopped_top_frame_load(text_or_empty(uri));
        return TRUE;
    }
    LoadFailure failure;
    failure.url = text_or_empty(uri);
    failure.message = error ? error->message : "";
    if (self->m_tls_flags)
        failure.cause = tls_failure_cause(*self->m_tls_flags);
    else if (error)
        failure.cause = load_failure_cause(error->domain, error->code);
    self->m_tls_flags.reset();
    // Unless the core takes the failure in hand, WebKit goes on to show its
    // error page.
    return self->m_host.load_failed(failure) ? TRUE : FALSE;
}

gboolean GtkNativeWindow::on_load_failed_with_tls_errors(WebKitWebView*, const char*, GTlsCertificate*,
                                                         GTlsCertificateFlags errors, gpointer data)
{
    // Reported with the "load-failed" that WebKit sends next.
    static_cast<GtkNativeWindow*>(data)->m_tls_flags = errors;
    return FALSE;
}

void GtkNativeWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data)
{
    auto* self = static_cast<GtkNativeWindow*>(data);
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: self->m_host.page_process_ended("crashed"); break;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: self->m_host.page_process_ended("out of memory"); break;
    default: self->m_host.page_process_ended("ended"); break;
    }
}

void GtkNativeWindow::on_title(GObject*, GParamSpec*, gpointer data)
{
    auto* self = static_cast<GtkNativeWindow*>(data);
    // WebKit drops the title to none when a new document starts; only a
    // title that a document has is a change worth telling.
    if (const char* title = webkit_web_view_get_title(self->m_view))
        self->m_host.title_changed(title);
}

void GtkNativeWindow::on_zoom(GObject*, GParamSpec*, gpointer data)
{
    auto* self = static_cast<GtkNativeWindow*>(data);
    self->m_host.zoom_changed(webkit_web_view_get_zoom_level(self->m_view));
}

gboolean GtkNativeWindow::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                            gpointer data)
{
    auto* self = static_cast<GtkNativeWindow*>(data);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    // The page script posts JSON text; anything else (an object posted by a
    // page of its own accord) is no message of ours.
    if (!jsc_value_is_string(value)) {
        pending->answer(reply_error("the IPC message is not text"));
        return TRUE;
    }
    // The core reads the text's head first; the engine's UTF-8 copy of the
    // whole, made only when the core asks, is handed on as it is, owned by
    // the call: a document of hundreds of megabytes is not copied again on
    // the main thread, and its memory goes with the call, wherever that ends.
    EngineText text(value);
    self->m_host.script_message(text, [pending](Reply answer) { pending->answer(answer); });
    // TRUE: the reply is ours to give, now or later.
    return TRUE;
}

gboolean GtkNativeWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data)
{
    // The core decides, and calls destroy() when the window is to go.
    static_cast<GtkNativeWindow*>(data)->m_host.close_requested();
    return TRUE;
}

gboolean GtkNativeWindow::on_focus(GtkWidget*, GdkEventFocus* event, gpointer data)
{
    auto* self = static_cast<GtkNativeWindow*>(data);
    WindowEvent window_event;
    window_event.kind = WindowEvent::Kind::Focused;
    window_event.focused = event->in != 0;
    self->m_host.window_event(window_event);
    return FALSE;
}

gboolean GtkNativeWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data)
{
    auto* self = static_cast<GtkNativeWindow*>(data);
    Size size{event->width, event->height};
    Position position{event->x, event->y};
    if (self->m_last_size != size) {
        self->m_last_size = size;
        WindowEvent resized;
        resized.kind = WindowEvent::Kind::Resized;
        resized.size = size;
        self->m_host.window_event(resized);
    }
    if (self->m_last_position != position) {
        self->m_last_position = position;
        WindowEvent moved;
        moved.kind = WindowEvent::Kind::Moved;
        moved.position = position;
        self->m_host.window_event(moved);
    }
    return FALSE;
}

gboolean GtkNativeWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data)
{
    auto* self = static_cast<GtkNativeWindow*>(data);
    self->m_minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
}

void GtkNativeWindow::on_destroy(GtkWidget*, gpointer data)
{
    static_cast<GtkNativeWindow*>(data)->report_destroyed();
}

}  // namespace zelmar::framework::gtk
