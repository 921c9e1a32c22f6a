/*
 * Gives the GTK backend tests a private home folder, a way to run the default GLib main context
 * until a condition holds, a bridge that runs script in a window's web view and waits for its JSON
 * answer, and helpers that read and drive the GTK menu bar built on a window. Every waiting helper
 * goes through pump_until, so the tests must call them from the thread that drives that context.
 * The menu helpers find the bar as a GtkMenuBar inside the box that is the window's child, and
 * walk it by labels. GtkTestApp builds a framework App on a new GtkBackend with a test manifest,
 * and its destructor drops the app before pumping so GTK can finish with the closed windows.
 */
#include "gtk/gtk_harness.h"

#include <cstdlib>
#include <filesystem>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "fakes/temp_folder.h"
#include "framework/app_core.h"
#include "framework/gtk/gtk_window.h"

namespace zelmar::testing {

namespace {

// Every test of this binary runs with a home and XDG folders of its own, so
// that the web context's data, cookies and caches never touch the user's.
class GtkEnvironment final : public ::testing::Environment {
public:
    // Runs once before the tests; each variable is overwritten (the 1 passed to setenv) and points
    // into one temporary folder, so GTK and WebKit find these paths when the app starts later.
    void SetUp() override
    {
        m_home = std::make_unique<TempFolder>();
        // Creates the directory, with any missing parents, before exporting it, so a variable
        // never names an absent path.
        auto set = [&](const char* name, const std::filesystem::path& path) {
            std::filesystem::create_directories(path);
            ::setenv(name, path.c_str(), 1);
        };
        set("HOME", m_home->path());
        set("XDG_DATA_HOME", *m_home / "data");
        set("XDG_CACHE_HOME", *m_home / "cache");
        set("XDG_CONFIG_HOME", *m_home / "config");
        set("XDG_RUNTIME_DIR", *m_home / "runtime");
        // Narrows the runtime directory to owner read, write and execute (0700), the mode the XDG
        // base directory rules require of XDG_RUNTIME_DIR.
        std::filesystem::permissions(*m_home / "runtime", std::filesystem::perms::owner_all);
        // Without it, snapshots under Xvfb come back empty.
        ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
        // A missing accessibility bus only adds noise to the output.
        ::setenv("NO_AT_BRIDGE", "1", 1);
    }
    void TearDown() override { m_home.reset(); }

private:
    // Held for the whole run, since every variable set in SetUp points inside it.
    std::unique_ptr<TempFolder> m_home;
};

// Registering during static initialisation adds the environment without any call from main;
// GoogleTest takes ownership of the new object, and the variable exists only to force the call.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new GtkEnvironment);

}  // namespace

// Checks done before each iteration, so a condition that already holds returns true at once
// without pumping; the deadline is only checked between iterations, so one blocking iteration can
// run a little past it.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // A timer source makes sure the blocking iteration comes back.
        GSource* tick = g_timeout_source_new(20);
        g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(tick, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        // The source is removed whether it fired or another event woke the loop first, so ticks
        // never pile up on the context.
        g_source_destroy(tick);
        g_source_unref(tick);
    }
    return true;
}

void pump_for(std::chrono::milliseconds duration)
{
    auto until = std::chrono::steady_clock::now() + duration;
    // The predicate depends only on the clock, and the extra second keeps pump_until's own
    // deadline from ending the wait first, so its result is not needed. For 50 ms it pumps until
    // 50 ms have passed, under a 1050 ms limit that is not reached.
    pump_until([&] { return std::chrono::steady_clock::now() >= until; }, duration + 1s);
}

Result<std::string> run_page_script(const framework::Window& window, const std::string& body,
                                    std::chrono::milliseconds timeout)
{
    // Only a window whose native part is a GtkNativeWindow has a web view; a window without an
    // entry, or with another native type, fails here.
    auto* native = window.entry() ? dynamic_cast<framework::gtk::GtkNativeWindow*>(window.entry()->native.get()) : nullptr;
    if (!native)
        return fail("no GTK window");
    struct Answer {
        bool done = false;
        Result<std::string> value = fail("no answer");
    };
    // The Answer is shared with the callback, so if the wait times out and this function returns,
    // the callback still writes into a live object.
    auto answer = std::make_shared<Answer>();
    // A heap copy of the shared_ptr travels as the callback's user data; the callback adopts it
    // into a unique_ptr and so frees it on every path.
    auto* held = new std::shared_ptr<Answer>(answer);
    // Passes body with length -1 (NUL-terminated), no arguments, no world name, no source URI and
    // no cancellable.
    webkit_web_view_call_async_javascript_function(
        native->view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Answer>> owner(static_cast<std::shared_ptr<Answer>*>(data));
            auto& answer = **owner;
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            // done is set before the result is examined, so the waiting loop also ends on failure
            // and reports the error text.
            answer.done = true;
            if (!value) {
                answer.value = fail(error ? error->message : "script failed");
                if (error)
                    g_error_free(error);
                return;
            }
            // Undefined is spelled out because JSON has no form for it, and a null from
            // jsc_value_to_json becomes "null"; returning 'ab' gives the text "ab" with its
            // quotes, returning nothing gives undefined.
            gchar* json = jsc_value_is_undefined(value) ? g_strdup("undefined") : jsc_value_to_json(value, 0);
            answer.value = std::string(json ? json : "null");
            g_free(json);
            g_object_unref(value);
        },
        held);
    // On time-out the script may still be running; its later answer lands only in the shared
    // Answer and is ignored.
    if (!pump_until([&] { return answer->done; }, timeout))
        return fail("the page script did not answer in time");
    return answer->value;
}

namespace {

// Null when the window has no entry or its native part is not a GtkNativeWindow; every menu helper
// takes null as no bar.
GtkWindow* gtk_window_of(const framework::Window& window)
{
    auto* native = window.entry() ? dynamic_cast<framework::gtk::GtkNativeWindow*>(window.entry()->native.get()) : nullptr;
    return native ? native->gtk_window() : nullptr;
}

// The list from gtk_container_get_children is new but its widgets are not referenced for the
// caller, so only the list is freed; GTK's order is kept.
std::vector<GtkWidget*> children_of(GtkWidget* shell)
{
    std::vector<GtkWidget*> out;
    GList* list = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* l = list; l; l = l->next)
        out.push_back(GTK_WIDGET(l->data));
    g_list_free(list);
    return out;
}

// The bar sits at the top of the window's box, above the web view.
GtkWidget* menu_bar_of(const framework::Window& window)
{
    GtkWindow* native = gtk_window_of(window);
    // The window's child must be a GtkBox, otherwise there is no bar; the first GtkMenuBar among
    // the box's children is taken.
    GtkWidget* box = native ? gtk_bin_get_child(GTK_BIN(native)) : nullptr;
    if (!box || !GTK_IS_BOX(box))
        return nullptr;
    for (GtkWidget* child : children_of(box))
        if (GTK_IS_MENU_BAR(child))
            return child;
    return nullptr;
}

std::string accelerator_of(GtkWidget* item)
{
    std::string text;
    // Each closure is looked up in its own accel group to find the key bound to it; when an item
    // has several, the last one with a key decides the text.
    GList* closures = gtk_widget_list_accel_closures(item);
    for (GList* l = closures; l; l = l->next) {
        auto* closure = static_cast<GClosure*>(l->data);
        GtkAccelKey* key = gtk_accel_group_find(
            gtk_accel_group_from_accel_closure(closure),
            [](GtkAccelKey*, GClosure* found, gpointer wanted) -> gboolean { return found == wanted; }, closure);
        if (key) {
            // Renders the key for display, e.g. Control with n as "Ctrl+N", the form the menu
            // tests expect.
            gchar* label = gtk_accelerator_get_label(key->accel_key, key->accel_mods);
            text = label;
            g_free(label);
        }
    }
    g_list_free(closures);
    return text;
}

// Adds one line per child, indented by depth times two spaces, and recurses into any submenu with
// depth plus one, so bar items sit at column 0 and their children at column 2. Suffixes come in a
// fixed order: accelerator, (off), then the check mark, e.g. "  Back (off)" for a disabled plain
// item.
void describe(GtkWidget* shell, int depth, std::vector<std::string>& lines)
{
    for (GtkWidget* item : children_of(shell)) {
        std::string line(static_cast<std::size_t>(depth) * 2, ' ');
        // Separators have no label, so they become "---" and skip every other check.
        if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
            lines.push_back(line + "---");
            continue;
        }
        line += gtk_menu_item_get_label(GTK_MENU_ITEM(item));
        if (auto accelerator = accelerator_of(item); !accelerator.empty())
            line += " [" + accelerator + "]";
        if (!gtk_widget_get_sensitive(item))
            line += " (off)";
        if (GTK_IS_CHECK_MENU_ITEM(item))
            line += gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) ? " [x]" : " [ ]";
        lines.push_back(line);
        if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)))
            describe(submenu, depth + 1, lines);
    }
}

}  // namespace

// A window without a bar gives an empty vector rather than an error.
std::vector<std::string> menu_bar_lines(const framework::Window& window)
{
    std::vector<std::string> lines;
    if (GtkWidget* bar = menu_bar_of(window))
        describe(bar, 0, lines);
    return lines;
}

// Takes one label per level: finds the item with that label among shell's children, then descends
// into its submenu for the next label. When two items share a label the later one wins, as the
// inner loop does not stop at a match. A missing label, a path going past an item without a
// submenu, or an empty path gives null. {"View", "Zoom Out"} finds View on the bar, then Zoom Out
// in its submenu.
GtkWidget* menu_bar_item(const framework::Window& window, std::initializer_list<std::string_view> path)
{
    GtkWidget* shell = menu_bar_of(window);
    GtkWidget* found = nullptr;
    for (auto label : path) {
        if (!shell)
            return nullptr;
        found = nullptr;
        for (GtkWidget* item : children_of(shell))
            if (GTK_IS_MENU_ITEM(item) && !GTK_IS_SEPARATOR_MENU_ITEM(item) &&
                label == gtk_menu_item_get_label(GTK_MENU_ITEM(item)))
                found = item;
        if (!found)
            return nullptr;
        shell = gtk_menu_item_get_submenu(GTK_MENU_ITEM(found));
    }
    return found;
}

bool choose_menu_bar_item(const framework::Window& window, std::initializer_list<std::string_view> path)
{
    GtkWidget* item = menu_bar_item(window, path);
    if (!item)
        return false;
    // Emits the item's activate signal directly, without opening the menu on screen.
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    return true;
}

bool press_accelerator(const framework::Window& window, const char* accelerator)
{
    guint key = 0;
    GdkModifierType modifiers{};
    // A string gtk_accelerator_parse cannot read leaves key at 0, so this returns false without
    // touching the window; otherwise the result is whether one of the window's accel groups
    // handled the key.
    gtk_accelerator_parse(accelerator, &key, &modifiers);
    GtkWindow* native = gtk_window_of(window);
    return native && key != 0 && gtk_accel_groups_activate(G_OBJECT(native), key, modifiers);
}

bool GtkTestApp::start(framework::CommandHandler handler, bool ephemeral)
{
    framework::gtk::GtkBackendOptions options;
    options.identifier = "be.zelmar.desktop";
    options.assets = assets;
    options.ephemeral = ephemeral;
    auto made = framework::gtk::GtkBackend::create(options);
    if (!made) {
        ADD_FAILURE() << made.error().text;
        return false;
    }
    // The weak reference is taken before the backend is moved into the builder, after which *made
    // no longer holds it.
    backend = *made;
    framework::AppBuilder builder;
    if (handler)
        builder.invoke_handler(std::move(handler));
    // The callback captures this, so the GtkTestApp must stay at one address while app exists.
    builder.on_menu_event([this](framework::AppHandle&, const std::string& id) { menu_events.push_back(id); });
    framework::Context context;
    context.identifier = options.identifier;
    context.product_name = "Zelmar";
    context.version = "0.1.0";
    context.assets = assets;
    context.manifests = framework::framework_manifests();
    // Adds the app's own manifest with a single permission, "allow-test", covering echo, refuse
    // and nothing; allow() grants that permission to an origin.
    context.manifests.push_back(framework::Manifest{
        .key = std::string(framework::app_manifest_key),
        .permissions = {framework::Permission{.identifier = "allow-test", .allow = {"echo", "refuse", "nothing"}}},
    });
    auto built = builder.build(std::move(*made), std::move(context));
    if (!built) {
        ADD_FAILURE() << built.error().text;
        return false;
    }
    app.emplace(std::move(*built));
    return true;
}

GtkTestApp::~GtkTestApp()
{
    // The windows are torn down first, so their pending GTK and WebKit work can run in the 50 ms
    // that follow.
    app.reset();
    // Lets GTK and WebKit finish with the destroyed windows.
    pump_for(50ms);
}

Status GtkTestApp::allow(const std::string& origin)
{
    static int count = 0;
    return app->add_capability(framework::Capability{
        .identifier = "test-" + std::to_string(++count),
        .remote_urls = {origin + "/*"},
        .local = true,
        .windows = {"*"},
        .permissions = {"allow-test"},
    });
}

Result<framework::Window> GtkTestApp::open(std::string label, std::string url, framework::WindowHooks hooks,
                                           std::string init_script)
{
    framework::WindowSpec spec;
    spec.label = std::move(label);
    spec.url = framework::WindowUrl::external(std::move(url));
    spec.title = "Zelmar";
    spec.inner_size = {640, 480};
    spec.hooks = std::move(hooks);
    // The test pages call the framework's invoke as an app's script would.
    spec.init_script = "window.__ZELMAR__ = Object.freeze({ invoke: invoke });\n" + init_script;
    return app->create_window(std::move(spec));
}

bool GtkTestApp::wait_loaded(const framework::Window& window, std::string_view prefix)
{
    auto* native = window.entry() ? dynamic_cast<framework::gtk::GtkNativeWindow*>(window.entry()->native.get()) : nullptr;
    if (!native)
        return false;
    // Both tests are needed: the address can match while the page still loads, and the loading
    // flag can be false before navigation begins. The address is null before the first load; the
    // default 20 s limit applies.
    return pump_until([&] {
        const char* uri = webkit_web_view_get_uri(native->view());
        return uri && std::string_view(uri).starts_with(prefix) && !webkit_web_view_is_loading(native->view());
    });
}

}  // namespace zelmar::testing
