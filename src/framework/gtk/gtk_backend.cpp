#include "framework/gtk/gtk_backend.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include <libsoup/soup.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "framework/app.h"
#include "framework/assets.h"
#include "framework/gtk/gtk_internals.h"
#include "framework/gtk/gtk_menu_bar.h"
#include "framework/gtk/status_notifier.h"
#include "framework/gtk/gtk_window.h"
#include "framework/gtk/top_frame_rule.h"
#include "platform/folders.h"

namespace zelmar::framework::gtk {

namespace {

constexpr std::string_view log_target = "zelmar_desktop::framework";

// --- the built-in page scheme

void serve_built_in_page(WebKitURISchemeRequest* request, gpointer data)
{
    auto* internals = static_cast<GtkBackend::Internals*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto served = internals->assets ? serve_asset(*internals->assets, uri)
                                    : Result<AssetResponse>(fail(fmt::format("no built-in page {}", uri)));
    if (!served) {
        // WebKit shows a failed load for the address, as for a 404 answer.
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().text.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* body = new Bytes(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer owned) { delete static_cast<Bytes*>(owned); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    // The content type above is for the engine; a page's fetch sees only
    // these headers.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->mime_type.c_str());
    soup_message_headers_append(headers, "Content-Length", std::to_string(g_bytes_get_size(bytes)).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// --- downloads

struct DownloadState {
    std::weak_ptr<WindowLink> link;
    std::string url;
    std::filesystem::path downloads_folder;
    // The new, empty file made for the download under a name of its own,
    // which the download then fills.
    std::optional<std::filesystem::path> reserved;
    bool failed = false;
    bool refused = false;
};

DownloadState* state_of(WebKitDownload* download)
{
    return static_cast<DownloadState*>(g_object_get_data(G_OBJECT(download), "zelmar-download"));
}

WindowHost* host_of(const DownloadState& state)
{
    auto link = state.link.lock();
    return link ? link->host : nullptr;
}

// Found by trying: WebKit writes a download to its destination's name with
// this added, then renames it, so a name must leave room for it.
constexpr std::string_view engine_partial_suffix = ".wkdownload";

// A name the page suggested is only a name: no folder part may come along.
std::string safe_file_name(const char* suggested)
{
    std::string name = suggested ? suggested : "";
    gchar* base = g_path_get_basename(name.empty() ? "download" : name.c_str());
    name = base;
    g_free(base);
    if (name.empty() || name == "." || name == ".." || name == "/")
        name = "download";
    return name;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer)
{
    auto* state = state_of(download);
    WindowHost* host = state ? host_of(*state) : nullptr;
    if (!host) {
        webkit_download_cancel(download);
        return TRUE;
    }
    // As a browser does: a name that is taken gets a number, and one too
    // long for the file system is shortened; the file is made here, so that
    // no other file is ever written over. A missing folder is made, as the
    // engine made it when it chose the file.
    std::error_code missing;
    std::filesystem::create_directories(state->downloads_folder, missing);
    auto created = create_unique_file(state->downloads_folder, safe_file_name(suggested), 0666,
                                      max_file_name_bytes - engine_partial_suffix.size());
    if (!created) {
        log::info(log_target, "download refused: {}: {}", state->url, created.error().text);
        state->refused = true;
        webkit_download_cancel(download);
        return TRUE;
    }
    // The download failed already; a close that fails adds nothing to tell.
    (void)created->file.close();
    state->reserved = created->path;
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::Requested;
    event.url = state->url;
    event.destination = created->path;
    if (!host->download(event) || event.destination.empty()) {
        state->refused = true;
        webkit_download_cancel(download);
        return TRUE;
    }
    if (event.destination != *state->reserved) {
        // The hook chose a place of its own: the made file is not needed.
        ::unlink(state->reserved->c_str());
        state->reserved.reset();
    } else {
        // The file is ours and empty: the download may write into it.
        webkit_download_set_allow_overwrite(download, TRUE);
    }
    // The 4.1 API takes the destination as a file URI.
    gchar* uri = g_filename_to_uri(event.destination.c_str(), nullptr, nullptr);
    if (!uri) {
        log::info(log_target, "download refused: no file address for {}", event.destination.string());
        state->refused = true;
        webkit_download_cancel(download);
        return TRUE;
    }
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer)
{
    if (auto* state = state_of(download)) {
        state->failed = true;
        // A refused or failed download leaves no empty file of ours behind.
        std::error_code ignored;
        if (state->reserved && std::filesystem::is_regular_file(*state->reserved, ignored) &&
            std::filesystem::file_size(*state->reserved, ignored) == 0)
            std::filesystem::remove(*state->reserved, ignored);
        if (!state->refused)
            log::info(log_target, "download failed: {}: {}", state->url, error ? error->message : "");
    }
}

// WebKit sends "finished" after "failed" too, so this is the one end report.
void on_download_finished(WebKitDownload* download, gpointer)
{
    auto* state = state_of(download);
    if (!state || state->refused)
        return;
    WindowHost* host = host_of(*state);
    if (!host)
        return;
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::Finished;
    event.url = state->url;
    event.success = !state->failed;
    if (const char* destination = webkit_download_get_destination(download)) {
        if (gchar* path = g_filename_from_uri(destination, nullptr, nullptr)) {
            event.path = std::filesystem::path(path);
            g_free(path);
        }
    }
    host->download(event);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data)
{
    auto* internals = static_cast<GtkBackend::Internals*>(data);
    auto* window = GtkNativeWindow::of(webkit_download_get_web_view(download));
    WebKitURIRequest* request = webkit_download_get_request(download);
    std::string url = request && webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
    if (!window) {
        // Every download of ours comes from one of our views; one that does
        // not has no hook to ask, so it does not go ahead.
        log::info(log_target, "download without a window refused: {}", url);
        webkit_download_cancel(download);
        return;
    }
    auto* state = new DownloadState{window->link(), std::move(url), internals->downloads_folder};
    g_object_set_data_full(G_OBJECT(download), "zelmar-download", state,
                           [](gpointer owned) { delete static_cast<DownloadState*>(owned); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

// --- the loop

gboolean run_woken_tasks(gpointer data)
{
    auto& wake = **static_cast<std::shared_ptr<WakeState>*>(data);
    // Cleared first: a wake() during the tasks schedules another round.
    wake.pending.store(false);
    if (wake.host)
        wake.host->run_main_tasks();
    return G_SOURCE_REMOVE;
}

}  // namespace

GdkPixbuf* make_pixbuf(const Icon& icon)
{
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4)
        return nullptr;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

GtkBackendOptions GtkBackendOptions::from(const Context& context)
{
    GtkBackendOptions options;
    options.identifier = context.identifier;
    options.assets = context.assets;
    options.window_icon = context.default_window_icon;
    options.preferred_languages = context.preferred_languages;
    return options;
}

Result<std::shared_ptr<GtkBackend>> GtkBackend::create(GtkBackendOptions options)
{
    if (options.identifier.empty())
        return fail("the GTK backend needs the program's identifier");
    if (!gtk_init_check(nullptr, nullptr))
        return fail("cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)");
    std::shared_ptr<GtkBackend> backend(new GtkBackend(std::move(options)));
    TRY_STATUS(backend->start());
    return backend;
}

Result<std::shared_ptr<Backend>> make_gtk_backend(const Context& context)
{
    return TRY(GtkBackend::create(GtkBackendOptions::from(context)));
}

GtkBackend::GtkBackend(GtkBackendOptions options)
    : m_options(std::move(options)), m_internals(std::make_unique<Internals>())
{
}

Status GtkBackend::start()
{
    auto& in = *m_internals;
    in.assets = m_options.assets;
    if (m_options.downloads_folder)
        in.downloads_folder = *m_options.downloads_folder;
    else if (auto folder = platform::downloads_folder())
        in.downloads_folder = *folder;
    else
        in.downloads_folder = platform::temp_folder();

    WebKitWebsiteDataManager* manager = nullptr;
    if (m_options.ephemeral) {
        manager = webkit_website_data_manager_new_ephemeral();
    } else {
        m_data_folder = std::filesystem::path(g_get_user_data_dir()) / m_options.identifier;
        m_cache_folder = std::filesystem::path(g_get_user_cache_dir()) / m_options.identifier;
        // The member's session lives here (cookies, local storage, caches):
        // for the user's eyes only, whatever the umask lets the engine make.
        for (const auto& folder : {m_data_folder, m_cache_folder})
            if (auto made = create_private_folders(folder); !made)
                log::info(log_target, "{} not made private: {}", folder.string(), made.error().text);
        manager = webkit_website_data_manager_new("base-data-directory", m_data_folder.c_str(),
                                                  "base-cache-directory", m_cache_folder.c_str(), nullptr);
    }
    in.context = webkit_web_context_new_with_website_data_manager(manager);
    if (!m_options.ephemeral) {
        // Cookies persist only with a storage file of their own; the data
        // manager's folder alone keeps local storage and the caches.
        auto cookies = m_data_folder / "cookies.sqlite";
        // SQLite keeps the mode of the database it finds, its journals too.
        if (auto made = make_private_file(cookies); !made)
            log::info(log_target, "{} not made private: {}", cookies.string(), made.error().text);
        // Found by trying: this call starts the engine's network process,
        // which makes every storage file (local storage, IndexedDB, HSTS,
        // the HTTP cache) and keeps the umask it started with. Started under
        // 077, it makes them for the user's eyes only. Nothing else of the
        // program makes files at this point of the start.
        const mode_t umask_before = ::umask(077);
        webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                     cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
        ::umask(umask_before);
    }
    g_object_unref(manager);

    // Left to itself the engine takes the message locale (LANG) and passes
    // LANGUAGE over, so a page would speak another language than the menus.
    if (!m_options.preferred_languages.empty()) {
        std::vector<const gchar*> languages;
        for (const auto& language : m_options.preferred_languages)
            languages.push_back(language.c_str());
        languages.push_back(nullptr);
        webkit_web_context_set_preferred_languages(in.context, languages.data());
    }

    std::string scheme(asset_scheme);
    webkit_web_context_register_uri_scheme(in.context, scheme.c_str(), serve_built_in_page, &in, nullptr);
    // Secure, so that the start page is a secure context; CORS-enabled, so
    // that its fetches follow the CORS rules instead of being refused outright.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(in.context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    g_signal_connect(in.context, "download-started", G_CALLBACK(on_download_started), &in);
    // An ephemeral context keeps no rule for a later run either.
    std::optional<std::filesystem::path> rules_folder;
    if (!m_options.ephemeral) {
        rules_folder = m_cache_folder / "content-rules";
        // The engine would make it with the umask's mode.
        if (auto made = create_private_folders(*rules_folder); !made)
            log::info(log_target, "{} not made private: {}", rules_folder->string(), made.error().text);
    }
    in.top_frame_rules = std::make_unique<TopFrameRules>(std::move(rules_folder), platform::temp_folder());
    in.menu_bars = std::make_unique<MenuBars>(in.wake);

    if (m_options.window_icon)
        in.icon = make_pixbuf(*m_options.window_icon);
    return ok();
}

GtkBackend::~GtkBackend()
{
    auto& in = *m_internals;
    in.wake->host = nullptr;
    if (in.context) {
        g_signal_handlers_disconnect_by_data(in.context, &in);
        g_object_unref(in.context);
    }
    if (in.loop)
        g_main_loop_unref(in.loop);
    if (in.icon)
        g_object_unref(in.icon);
    in.top_frame_rules.reset();
}

void GtkBackend::attach(BackendHost& host)
{
    m_host = &host;
    m_internals->wake->host = &host;
}

int GtkBackend::run()
{
    auto& in = *m_internals;
    if (m_exit_requested.load())
        return m_exit_code.load();
    if (!in.loop)
        in.loop = g_main_loop_new(nullptr, FALSE);
    // Before the main tasks posted while the app was built (a later start
    // handed over meanwhile), which rely on what the set-up step makes.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<GtkBackend*>(data);
            if (self->m_host)
                self->m_host->loop_started();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    // An exit() from loop_started() quits before the loop runs on.
    if (!m_exit_requested.load())
        g_main_loop_run(in.loop);
    return m_exit_code.load();
}

void GtkBackend::wake()
{
    auto& wake = m_internals->wake;
    if (wake->pending.exchange(true))
        return;
    // g_idle_add is safe from any thread: it wakes the default main context.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_woken_tasks, new std::shared_ptr<WakeState>(wake),
                    [](gpointer data) { delete static_cast<std::shared_ptr<WakeState>*>(data); });
}

void GtkBackend::exit(int code)
{
    m_exit_code.store(code);
    m_exit_requested.store(true);
    if (m_internals->loop)
        g_main_loop_quit(m_internals->loop);
}

Result<std::unique_ptr<NativeWindow>> GtkBackend::create_window(const NativeWindowSpec& spec, WindowHost& host)
{
    if (spec.opener && !dynamic_cast<GtkNativeWindow*>(spec.opener))
        return fail("the opener is not a window of this backend");
    auto window = std::make_unique<GtkNativeWindow>(*this, spec, host);
    m_internals->menu_bars->attach(*window);
    return window;
}

Result<std::unique_ptr<NativeMenu>> GtkBackend::set_menu(const Menu& menu)
{
    m_internals->menu_bars->install(menu);
    return std::make_unique<GtkAppMenu>(*m_internals->menu_bars);
}

Result<std::unique_ptr<NativeTray>> GtkBackend::create_tray(const TraySpec& spec, TrayHost& host)
{
    return TRY(StatusNotifierTray::create(spec, host));
}

std::vector<Rect> GtkBackend::monitors()
{
    std::vector<Rect> areas;
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return areas;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkRectangle area;
        gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
        areas.push_back(Rect{{area.x, area.y}, {area.width, area.height}});
    }
    return areas;
}

}  // namespace zelmar::framework::gtk
