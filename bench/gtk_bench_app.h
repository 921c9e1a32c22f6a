#pragma once

// What the benches share that run the program's framework on the real GTK
// backend beside script-message handlers of their own (bare WebKit paths,
// marks of the page).

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <webkit2/webkit2.h>

#include "framework/app.h"
#include "framework/app_core.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/gtk/gtk_window.h"
#include "framework/services.h"

namespace zelmar::bench {

// Opens nothing: what the benches measure is not the system's opener.
class NoOpener final : public framework::Opener {
public:
    Status open_url(std::string_view) override { return ok(); }
    void reveal(const std::filesystem::path&, std::function<void(Status)> done) override { done(ok()); }
};

// Registers a script-message handler with reply, called with `data`.
inline void add_reply_handler(WebKitUserContentManager* content, const char* name, GCallback callback, gpointer data)
{
    const std::string signal = std::string("script-message-with-reply-received::") + name;
    g_signal_connect(content, signal.c_str(), callback, data);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, name, nullptr);
}

// The content manager of the window's web view, where the bench adds its
// handlers beside the bridge's.
inline WebKitUserContentManager* content_of(const framework::Window& window)
{
    auto* native = dynamic_cast<framework::gtk::GtkNativeWindow*>(window.entry()->native.get());
    return webkit_web_view_get_user_content_manager(native->view());
}

// Calls `hook` on the main thread at every message with reply, of any
// handler, before the handler runs.
inline void watch_arrivals(GSignalEmissionHook hook, gpointer data)
{
    g_signal_add_emission_hook(g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER),
                               0, hook, data, nullptr);
}

// Builds the app on a fresh GTK backend (an ephemeral web context) and runs
// it until it exits; false when it could not start, the reason on stderr.
inline bool run_on_gtk(framework::AppBuilder& builder, framework::Context context)
{
    auto options = framework::gtk::GtkBackendOptions::from(context);
    options.ephemeral = true;
    auto backend = framework::gtk::GtkBackend::create(options);
    if (!backend) {
        std::fprintf(stderr, "no display: %s\n", backend.error().text.c_str());
        return false;
    }
    auto app = builder.build(std::move(*backend), std::move(context));
    if (!app) {
        std::fprintf(stderr, "not built: %s\n", app.error().text.c_str());
        return false;
    }
    app->run();
    return true;
}

}  // namespace zelmar::bench
