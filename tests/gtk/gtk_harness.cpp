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
    void SetUp() override
    {
        m_home = std::make_unique<TempFolder>();
        auto set = [&](const char* name, const std::filesystem::path& path) {
            std::filesystem::create_directories(path);
            ::setenv(name, path.c_str(), 1);
        };
        set("HOME", m_home->path());
        set("XDG_DATA_HOME", *m_home / "data");
        set("XDG_CACHE_HOME", *m_home / "cache");
        set("XDG_CONFIG_HOME", *m_home / "config");
        set("XDG_RUNTIME_DIR", *m_home / "runtime");
        std::filesystem::permissions(*m_home / "runtime", std::filesystem::perms::owner_all);
        // Without it, snapshots under Xvfb come back empty.
        ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
        // A missing accessibility bus only adds noise to the output.
        ::setenv("NO_AT_BRIDGE", "1", 1);
    }
    void TearDown() override { m_home.reset(); }

private:
    std::unique_ptr<TempFolder> m_home;
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new GtkEnvironment);

}  // namespace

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
        g_source_destroy(tick);
        g_source_unref(tick);
    }
    return true;
}

void pump_for(std::chrono::milliseconds duration)
{
    auto until = std::chrono::steady_clock::now() + duration;
    pump_until([&] { return std::chrono::steady_clock::now() >= until; }, duration + 1s);
}

Result<std::string> run_page_script(const framework::Window& window, const std::string& body,
                                    std::chrono::milliseconds timeout)
{
    auto* native = window.entry() ? dynamic_cast<framework::gtk::GtkNativeWindow*>(window.entry()->native.get()) : nullptr;
    if (!native)
        return fail("no GTK window");
    struct Answer {
        bool done = false;
        Result<std::string> value = fail("no answer");
    };
    auto answer = std::make_shared<Answer>();
    auto* held = new std::shared_ptr<Answer>(answer);
    webkit_web_view_call_async_javascript_function(
        native->view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Answer>> owner(static_cast<std::shared_ptr<Answer>*>(data));
            auto& answer = **owner;
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            answer.done = true;
            if (!value) {
                answer.value = fail(error ? error->message : "script failed");
                if (error)
                    g_error_free(error);
                return;
            }
            gchar* json = jsc_value_is_undefined(value) ? g_strdup("undefined") : jsc_value_to_json(value, 0);
            answer.value = std::string(json ? json : "null");
            g_free(json);
            g_object_unref(value);
        },
        held);
    if (!pump_until([&] { return answer->done; }, timeout))
        return fail("the page script did not answer in time");
    return answer->value;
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
    backend = *made;
    framework::AppBuilder builder;
    if (handler)
        builder.invoke_handler(std::move(handler));
    builder.on_menu_event([this](framework::AppHandle&, const std::string& id) { menu_events.push_back(id); });
    framework::Context context;
    context.identifier = options.identifier;
    context.product_name = "Zelmar";
    context.version = "0.1.0";
    context.assets = assets;
    context.manifests = framework::framework_manifests();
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
    spec.init_script = std::move(init_script);
    return app->create_window(std::move(spec));
}

bool GtkTestApp::wait_loaded(const framework::Window& window, std::string_view prefix)
{
    auto* native = window.entry() ? dynamic_cast<framework::gtk::GtkNativeWindow*>(window.entry()->native.get()) : nullptr;
    if (!native)
        return false;
    return pump_until([&] {
        const char* uri = webkit_web_view_get_uri(native->view());
        return uri && std::string_view(uri).starts_with(prefix) && !webkit_web_view_is_loading(native->view());
    });
}

}  // namespace zelmar::testing
