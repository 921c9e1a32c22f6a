#pragma once

// How the program answers the framework's window events and a second start.
// The close policy lives here: a close request on the main window hides it
// and the program goes on; every other window closes.

#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/window.h"

namespace zelmar::app {

// Every window event of every window; main thread.
void on_window_event(const framework::Window& window, framework::WindowEvent& event);

// Every chosen item of the application menu, unknown ids included; main thread.
void on_menu_event(framework::AppHandle& app, const std::string& item_id);

// A later start of the program in the same session handed over its command
// line (the program's path first) and working folder; main thread. The main
// window comes forward.
void on_second_instance(framework::AppHandle& app, std::vector<std::string> argv, std::string cwd);

}  // namespace zelmar::app
