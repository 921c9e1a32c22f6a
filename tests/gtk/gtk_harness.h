#pragma once

// What the tests against the real GTK backend share: an application on a
// GtkBackend driven by pumping the GLib main context (the tests are its main
// thread), and a way to run page script and get its answer back.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/result.h"
#include "fakes/fake_assets.h"
#include "framework/app.h"
#include "framework/gtk/gtk_backend.h"

struct _GtkWidget;

namespace zelmar::testing {

using namespace std::chrono_literals;

// Runs the main context until done() holds; false on time-out.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s);
// Runs the main context for a while (to see that something does not happen).
void pump_for(std::chrono::milliseconds duration);

// Runs an async function body in the view's top frame (it may await; its
// return value comes back as JSON text) and waits for the answer.
Result<std::string> run_page_script(const framework::Window& window, const std::string& body,
                                    std::chrono::milliseconds timeout = 20s);

// The application menu's bar on a window, one line per item, submenus'
// items indented: "Label [Ctrl+N] (off) [x]" (accelerator, disabled, check
// mark as they apply), "---" for a separator. Empty without a bar.
std::vector<std::string> menu_bar_lines(const framework::Window& window);
// The item of the window's bar at this path of labels, or null.
_GtkWidget* menu_bar_item(const framework::Window& window, std::initializer_list<std::string_view> path);
// Chooses that item as a click does; false when there is none.
bool choose_menu_bar_item(const framework::Window& window, std::initializer_list<std::string_view> path);
// Presses an accelerator ("<Control>n") in the window; whether an item took it.
bool press_accelerator(const framework::Window& window, const char* accelerator);

// Builds an application on a fresh GtkBackend (an ephemeral web context) with
// the given command handler and assets.
struct GtkTestApp {
    std::shared_ptr<fakes::FakeAssets> assets = std::make_shared<fakes::FakeAssets>();
    // The app owns the backend: the backend's wake-ups name the app's core,
    // so the backend must not outlive it while the main context still runs.
    std::weak_ptr<framework::gtk::GtkBackend> backend;
    std::optional<framework::App> app;
    // The ids of the application menu's items chosen so far, in order.
    std::vector<std::string> menu_events;

    // Fails the test (and returns false) when the display cannot be opened.
    bool start(framework::CommandHandler handler = nullptr, bool ephemeral = true);
    ~GtkTestApp();

    // Lets pages of origin (and the built-in pages) call the test commands
    // "echo", "refuse" and "nothing".
    Status allow(const std::string& origin);

    // A visible window on url with the given hooks.
    Result<framework::Window> open(std::string label, std::string url, framework::WindowHooks hooks = {},
                                   std::string init_script = {});
    // Waits until the window's page has finished loading an address that
    // starts with prefix.
    bool wait_loaded(const framework::Window& window, std::string_view prefix);
};

}  // namespace zelmar::testing
