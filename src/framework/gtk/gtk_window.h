#pragma once

// One GTK window holding one WebKit web view: the NativeWindow of the GTK
// backend. Private to framework/gtk (it includes the GTK and WebKit headers).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/backend.h"
#include "framework/gtk/gtk_backend.h"

namespace zelmar::framework::gtk {

// What outlives a window for the web engine's late callbacks (a download that
// finishes after its window closed): they find host null and drop the report.
class GtkNativeWindow;
struct WindowLink {
    WindowHost* host = nullptr;
    GtkNativeWindow* window = nullptr;  // null once the window is gone
};

class GtkNativeWindow final : public NativeWindow {
public:
    GtkNativeWindow(GtkBackend& backend, const NativeWindowSpec& spec, WindowHost& host);
    ~GtkNativeWindow() override;
    GtkNativeWindow(const GtkNativeWindow&) = delete;
    GtkNativeWindow& operator=(const GtkNativeWindow&) = delete;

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
    void capture(std::move_only_function<void(Result<Bytes>)> done) override;
    Status set_icon(const std::optional<Icon>& icon) override;

    WebKitWebView* view() const { return m_view; }
    GtkWindow* gtk_window() const { return m_window; }
    const std::shared_ptr<WindowLink>& link() const { return m_link; }
    // The window whose web view this is, or null.
    static GtkNativeWindow* of(WebKitWebView* view);
    // A popup made for the engine's "create": loads its address in its own
    // view; the catcher is what "create" hands back.
    void open_popup(const std::string& url);
    WebKitWebView* catcher() const { return m_catcher; }
    void drop_catcher();

private:
    // Loads uri in the view: a web address once the top-frame rule is in
    // force, any other at once.
    void load(const std::string& uri);
    void top_frame_rule_ready(WebKitUserContentFilter* rule);
    // The core's judgement of a navigation, applied to the engine's decision.
    void decide_navigation(WebKitPolicyDecision* decision);
    // The navigations held for the rule go nowhere: the window is gone.
    void drop_held_navigations();
    // Whether uri is an http(s) address that the top-frame rule stops.
    bool outside_top_frame_origin(const char* uri) const;
    // A load that the top-frame rule stopped, told to the core as the main
    // frame's navigation. The engine names the address it first asked for,
    // so a redirect's target comes from the navigation the policy let by.
    void report_stopped_top_frame_load(const std::string& failed_uri);
    Status alive() const;
    void connect_signals();
    void disconnect_signals();
    void report_destroyed();

    // --- signal handlers
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void on_ready_to_show(WebKitWebView*, gpointer);
    static gboolean on_catcher_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
    static GtkWidget* on_catcher_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void on_view_close(WebKitWebView*, gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char*, GError*, gpointer);
    static gboolean on_load_failed_with_tls_errors(WebKitWebView*, const char*, GTlsCertificate*, GTlsCertificateFlags, gpointer);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer);
    static void on_title(GObject*, GParamSpec*, gpointer);
    static void on_zoom(GObject*, GParamSpec*, gpointer);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
    static gboolean on_focus(GtkWidget*, GdkEventFocus*, gpointer);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer);
    static void on_destroy(GtkWidget*, gpointer);

    GtkBackend& m_backend;
    WindowHost& m_host;
    std::shared_ptr<WindowLink> m_link;
    const std::string m_label;
    GtkWindow* m_window = nullptr;  // a reference of ours, so it outlives gtk_widget_destroy
    WebKitWebView* m_view = nullptr;
    WebKitUserContentManager* m_content = nullptr;
    // A popup's view related to its opener's, which the engine wants from
    // "create": it shows no page and goes at "ready-to-show".
    WebKitWebView* m_catcher = nullptr;
    bool m_destroyed = false;
    bool m_minimized = false;
    // A popup waits for the engine's ready-to-show before it appears, so
    // that the geometry the page asked for is applied first.
    bool m_awaiting_ready_to_show = false;
    bool m_show_wanted = false;
    std::optional<Size> m_last_size;
    std::optional<Position> m_last_position;
    // The certificate problem of the load that is failing, reported with the
    // load failure that follows it.
    std::optional<GTlsCertificateFlags> m_tls_flags;
    // The load under way has failed; told with its end.
    bool m_load_failed = false;
    // The origin the top frame stays on (WindowSpec::top_frame_origin), and
    // the load that waits until its rule is in force.
    std::string m_top_frame_origin;
    bool m_awaiting_rule = false;
    // The engine could make the rule nowhere: the policy's judgement alone
    // keeps the top frame on its origin.
    bool m_without_rule = false;
    std::optional<std::string> m_load_when_ruled;
    // The navigations to web addresses that the pages started before the
    // rule was in force (the start page's hop to the site), each held by
    // the engine until it is decided, in the order they came.
    std::vector<WebKitPolicyDecision*> m_held_navigations;
    // The last navigation to an address outside the top frame's origin that
    // the policy let by (it could be a sub-frame's): the one that the rule
    // stops, when it was the main frame's.
    std::optional<NavigationRequest> m_outside_navigation;
};

}  // namespace zelmar::framework::gtk
