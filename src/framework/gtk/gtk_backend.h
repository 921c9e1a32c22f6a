#pragma once

// The program's backend: GTK 3 windows, each with one WebKitGTK 4.1 web view,
// all in one persistent web context. No GTK or WebKit header leaks from here,
// so start-up code can make the backend without seeing them.
//
//   auto backend = TRY(make_gtk_backend(context));
//   auto app = TRY(builder.build(std::move(backend), std::move(context)));
//   return app.run();
//
// Everything runs on the thread that called create() (the main thread),
// except wake(), which any thread may call. The backend reports to its host
// (the app's core) until the backend is destroyed: hand it to the app and keep
// no reference of your own past the app's life.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "framework/backend.h"
#include "framework/tray_icon.h"

namespace zelmar::framework {
struct Context;
}

namespace zelmar::framework::gtk {

struct GtkBackendOptions {
    // Names the folders of the web context's data and cache
    // ($XDG_DATA_HOME/{identifier}, $XDG_CACHE_HOME/{identifier}).
    std::string identifier;
    // Served on the built-in page scheme; none serves nothing.
    std::shared_ptr<const Assets> assets;
    std::optional<Icon> window_icon;
    // Where a download goes when the page's hook does not say; the Downloads
    // folder when none.
    std::optional<std::filesystem::path> downloads_folder;
    // A web context that keeps nothing on disk (for tests that must not
    // share cookies); the persistent one otherwise.
    bool ephemeral = false;
    // As Context::preferred_languages.
    std::vector<std::string> preferred_languages;

    static GtkBackendOptions from(const Context& context);
};

class GtkBackend final : public Backend {
public:
    // Opens the display (gtk_init_check) and makes the web context. An error
    // when there is no display.
    static Result<std::shared_ptr<GtkBackend>> create(GtkBackendOptions options);
    ~GtkBackend() override;
    GtkBackend(const GtkBackend&) = delete;
    GtkBackend& operator=(const GtkBackend&) = delete;

    // --- Backend
    void attach(BackendHost& host) override;
    int run() override;
    void wake() override;
    void exit(int code) override;
    Result<std::unique_ptr<NativeWindow>> create_window(const NativeWindowSpec& spec, WindowHost& host) override;
    Result<std::unique_ptr<NativeMenu>> set_menu(const Menu& menu) override;
    Result<std::unique_ptr<NativeTray>> create_tray(const TraySpec& spec, TrayHost& host) override;
    std::vector<Rect> monitors() override;

    // The folders the web context keeps its data and cache in (empty for an
    // ephemeral context).
    const std::filesystem::path& data_folder() const { return m_data_folder; }
    const std::filesystem::path& cache_folder() const { return m_cache_folder; }

    struct Internals;
    Internals& internals() { return *m_internals; }

private:
    explicit GtkBackend(GtkBackendOptions options);
    Status start();

    GtkBackendOptions m_options;
    std::filesystem::path m_data_folder;
    std::filesystem::path m_cache_folder;
    std::unique_ptr<Internals> m_internals;
    BackendHost* m_host = nullptr;
    std::atomic<bool> m_wake_pending{false};
    // Set by exit(): a loop that has not started yet returns at once.
    std::atomic<bool> m_exit_requested{false};
    std::atomic<int> m_exit_code{0};
    // Lets a wake() that lands after the backend is gone find out.
    std::shared_ptr<std::atomic<BackendHost*>> m_wake_target;
};

// The backend for the program's context, in the form run_app's backend
// factory takes.
Result<std::shared_ptr<Backend>> make_gtk_backend(const Context& context);

}  // namespace zelmar::framework::gtk
