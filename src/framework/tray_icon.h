#pragma once

// The tray icon: an icon with a tooltip and a menu. A left click activates
// (the program shows its main window) and does not open the menu unless
// menu_on_left_click is set; the menu opens on the right button.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/menu_model.h"

namespace zelmar::framework {

// Straight RGBA pixels, row by row.
struct Icon {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct TrayEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle };
    enum class ButtonState { Up, Down };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    ButtonState state = ButtonState::Up;
};

struct TraySpec {
    std::string id;
    std::optional<Icon> icon;
    std::string tooltip;
    Menu menu;
    bool menu_on_left_click = false;
    // Main thread.
    std::function<void(const TrayEvent&)> on_event;
    std::function<void(const std::string& item_id)> on_menu_event;
};

}  // namespace zelmar::framework
