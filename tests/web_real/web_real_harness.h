#pragma once

// The program's web windows on the real GTK backend (WebKitGTK under Xvfb):
// the state objects of start-up, the permission sets, the bridge's hooks of
// the windows, the dispatcher, the deep-link plug-in and a recording system
// opener, with a loopback HTTP server playing the site and another playing a
// foreign origin. The tests are the main thread and pump the GLib main
// context (gtk/gtk_harness.h).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_services.h"
#include "framework/app.h"
#include "framework/gtk/gtk_backend.h"
#include "gtk/gtk_harness.h"
#include "core/settings.h"
#include "support/http_server.h"

namespace zelmar::testing {

// A site page that records every page event it receives in window.seen, as
// [name, detail] pairs, and holds whatever body is given.
std::string recording_page(std::string_view body = {});

class RealWebApp {
public:
    // Fails the test (and returns false) when the program cannot be built.
    // The site is the server's origin unless site_url is given.
    bool start(std::optional<std::string> site_url = std::nullopt);
    ~RealWebApp();

    framework::AppHandle app() const { return m_app->handle(); }
    framework::App& owner() { return *m_app; }

    // The window "main" made by create_app_window on address.
    Result<framework::Window> open_main(const std::string& address);
    // Waits until the window shows a document whose address begins with
    // prefix and has finished loading it.
    bool wait_loaded(const framework::Window& window, std::string_view prefix,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The window's current address as the web view has it.
    std::string view_url(const framework::Window& window) const;

    HttpServer site;
    HttpServer other;
    std::shared_ptr<fakes::FakeOpener> opener = std::make_shared<fakes::FakeOpener>();
    // When set before start(), the program's opener in place of the recording one.
    std::shared_ptr<framework::Opener> system_opener;
    std::shared_ptr<SettingsState> settings;
    // When set before start(), adds to the program's builder.
    std::function<void(framework::AppBuilder&)> configure;
    // When set before start(), the web views' preferred languages.
    std::vector<std::string> languages;

private:
    std::weak_ptr<framework::gtk::GtkBackend> m_backend;
    std::optional<framework::App> m_app;
};

}  // namespace zelmar::testing
