#pragma once

// The set-up step: run once by the framework on the main thread when its
// event loop has started, before any window of the program exists. It puts
// the parts of the program together in a fixed order and opens the main
// window last, since its pages are the first to call the page commands.

#include "base/result.h"
#include "base/url.h"
#include "framework/app.h"

namespace zelmar::app {

// What start-up hands the set-up step.
struct SetupValues {
    // The same address as the registered Site (a copy of its own).
    Url site;
    // Not the setting workstation_declined.
    bool auto_pair = true;
    // Whether "main" opens visible: open_window_at_login at a start at login,
    // else always.
    bool show_window = true;
};

// The exit code of a set-up step that ends the program at once (a refused API
// address).
inline constexpr int setup_end_exit_code = 1;

// An error ends the program through the framework ("Failed to setup app:
// error encountered during setup hook: {}"); the steps before it are not
// undone.
Status setup_app(framework::AppHandle& app, SetupValues values);

}  // namespace zelmar::app
