#pragma once

// The menu model: the application's menu bar and the tray's menu. Items the
// program handles carry an id, which comes back in the menu event when the
// item is chosen; predefined items act by themselves (copy, paste, minimise,
// ...). Ids are unique within one menu.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelmar::framework {

enum class PredefinedItem {
    Separator,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    Minimize,
    Maximize,
    Fullscreen,
    CloseWindow,
    Hide,
    Quit,
};

// A key with its modifiers, read from texts such as "CmdOrCtrl+N",
// "CmdOrCtrl+=", "CmdOrCtrl+-", "Ctrl+Shift+Z", "F5". "CmdOrCtrl" is Ctrl
// here. The key is upper case for a letter, else as written ("=", "-", "0",
// "F5", "Plus", "Escape").
struct Accelerator {
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool super = false;
    std::string key;
    friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

Result<Accelerator> parse_accelerator(std::string_view text);

struct MenuItem {
    enum class Kind { Normal, Check, Submenu, Predefined };

    Kind kind = Kind::Normal;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::optional<std::string> accelerator;
    PredefinedItem predefined = PredefinedItem::Separator;
    std::vector<MenuItem> items;  // a submenu's

    static MenuItem normal(std::string id, std::string text, std::optional<std::string> accelerator = {});
    static MenuItem check(std::string id, std::string text, bool checked, std::optional<std::string> accelerator = {});
    static MenuItem submenu(std::string id, std::string text, std::vector<MenuItem> items);
    static MenuItem separator();
    // text empty: the framework's own label.
    static MenuItem predefined_item(PredefinedItem item, std::string text = {});
    MenuItem&& disabled() &&
    {
        enabled = false;
        return std::move(*this);
    }
};

struct Menu {
    std::vector<MenuItem> items;
};

// Refused: an empty id on a normal or check item, an id given twice, an
// accelerator that does not read.
Status validate_menu(const Menu& menu);

// The item with this id, or null.
MenuItem* find_item(Menu& menu, std::string_view id);
const MenuItem* find_item(const Menu& menu, std::string_view id);

// A change to an installed menu, as the core hands it to the backend.
struct MenuChange {
    enum class Kind { SetText, SetEnabled, SetChecked, Remove, Append };
    Kind kind = Kind::SetText;
    std::string id;  // the item changed or removed; for Append the submenu
    std::string text;
    bool flag = false;
    MenuItem item;  // Append
};

// Applies a change to a model; an unknown id is an error that names it.
Status apply_menu_change(Menu& menu, const MenuChange& change);

// What a check item does by itself when it is chosen: its mark inverts.
// Nothing for an id of another kind or of no item.
void toggle_check_item(Menu& menu, std::string_view id);

}  // namespace zelmar::framework
