#include "app/callbacks.h"

#include "framework/deep_link.h"
#include "menu/app_menu.h"
#include "windows/web_windows.h"

namespace zelmar::app {

void on_window_event(const framework::Window& window, framework::WindowEvent& event)
{
    using Kind = framework::WindowEvent::Kind;
    switch (event.kind) {
    case Kind::CloseRequested:
        // Exactly "main": "Main" or "main2" close like any other window.
        if (window.label() == windows::main_window_label) {
            event.prevent_close();
            // A window that cannot be hidden stays shown, as before.
            (void)window.hide();
        }
        break;
    case Kind::Destroyed:
    case Kind::Focused:
        // A gain and a loss alike: the Window menu marks the focused window.
        menu::schedule_window_menu_rebuild(window.app());
        break;
    default:
        break;
    }
}

void on_menu_event(framework::AppHandle& app, const std::string& item_id)
{
    menu::handle_menu_event(app, item_id);
}

void on_second_instance(framework::AppHandle& app, std::vector<std::string> argv, std::string)
{
    // A start with a link as its one argument announces the link; any other
    // command line only brings the window forward. The working folder plays
    // no part.
    if (auto links = app.try_state<framework::DeepLinks>())
        links->handle_cli(argv);
    windows::show_main_window(app);
}

}  // namespace zelmar::app
