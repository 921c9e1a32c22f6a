/*
 * Validates, searches and edits a menu tree, and parses accelerator strings. validate_menu walks
 * every level with one shared set of ids: ids must be unique across the whole tree, normal and
 * check items must have one, and every accelerator must parse. Lookups are depth first and return
 * the first match in item order, searching a submenu before its later siblings; an empty id never
 * matches.
 */
#include "framework/menu_model.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

namespace zelmar::framework {

namespace {

// Compares letters without regard to case, so "ctrl" and "CTRL" both read as the Ctrl modifier.
bool same_word(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The same ids set is passed down into submenus, so an id reused anywhere in the tree is rejected.
// Submenu and predefined items may leave id empty, and an empty id is never inserted, so several
// of them do not clash.
Status validate_items(const std::vector<MenuItem>& items, std::set<std::string>& ids)
{
    for (auto& item : items) {
        bool needs_id = item.kind == MenuItem::Kind::Normal || item.kind == MenuItem::Kind::Check;
        if (needs_id && item.id.empty())
            return fail(fmt::format("the menu item \"{}\" has no id", item.text));
        if (!item.id.empty() && !ids.insert(item.id).second)
            return fail(fmt::format("the menu id {} is used twice", item.id));
        if (item.accelerator)
            TRY_STATUS(parse_accelerator(*item.accelerator));
        if (item.kind == MenuItem::Kind::Submenu)
            TRY_STATUS(validate_items(item.items, ids));
    }
    return ok();
}

// One template serves both find_item overloads. Item keeps the constness of the element type, so
// the null return has the same type as &item.
template <class Items>
auto* find_in(Items& items, std::string_view id)
{
    using Item = std::remove_reference_t<decltype(items.front())>;
    for (auto& item : items) {
        if (item.id == id)
            return &item;
        if (item.kind == MenuItem::Kind::Submenu)
            if (auto* found = find_in(item.items, id))
                return found;
    }
    return static_cast<Item*>(nullptr);
}

// Erases the first item with this id, depth first. Returning right after erase matters because
// erase invalidates the iterator.
bool remove_in(std::vector<MenuItem>& items, std::string_view id)
{
    for (auto it = items.begin(); it != items.end(); ++it) {
        if (it->id == id) {
            items.erase(it);
            return true;
        }
        if (it->kind == MenuItem::Kind::Submenu && remove_in(it->items, id))
            return true;
    }
    return false;
}

}  // namespace

// Splits on '+': every part before the last must be a known modifier, and the last part is the
// key. For "Shift+a", the part "Shift" sets shift, leaving "a", which has no '+' and becomes the
// key "A". For "CmdOrCtrl++", the first part sets ctrl and the remaining "+" becomes the key
// through the size-one rule. A one-character key is upper-cased; a longer one is kept as written.
Result<Accelerator> parse_accelerator(std::string_view text)
{
    Accelerator accelerator;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto plus = rest.find('+');
        // A '+' at the very end is the key itself ("CmdOrCtrl++").
        if (plus == 0 && rest.size() == 1)
            plus = std::string_view::npos;
        std::string_view part = rest.substr(0, plus);
        rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
        // An empty part comes from a leading '+' or a doubled one before more text, as in
        // "Ctrl++a". A trailing '+', as in "Ctrl+", instead ends the loop with no key and fails
        // below.
        if (part.empty())
            return fail(fmt::format("the accelerator {} does not read", text));
        bool last = plus == std::string_view::npos;
        if (!last) {
            if (same_word(part, "CmdOrCtrl") || same_word(part, "CommandOrControl") || same_word(part, "Ctrl") ||
                same_word(part, "Control"))
                accelerator.ctrl = true;
            else if (same_word(part, "Shift"))
                accelerator.shift = true;
            else if (same_word(part, "Alt") || same_word(part, "Option"))
                accelerator.alt = true;
            else if (same_word(part, "Super") || same_word(part, "Meta") || same_word(part, "Cmd") ||
                     same_word(part, "Command"))
                accelerator.super = true;
            else
                return fail(fmt::format("the accelerator {} has an unknown modifier {}", text, part));
            continue;
        }
        if (part.size() == 1) {
            accelerator.key = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(part[0]))));
        } else {
            accelerator.key = std::string(part);
        }
    }
    if (accelerator.key.empty())
        return fail(fmt::format("the accelerator {} has no key", text));
    return accelerator;
}

MenuItem MenuItem::normal(std::string id, std::string text, std::optional<std::string> accelerator)
{
    MenuItem item;
    item.kind = Kind::Normal;
    item.id = std::move(id);
    item.text = std::move(text);
    item.accelerator = std::move(accelerator);
    return item;
}

// Built through normal() and then retagged, so a check item gets the same id, text and accelerator
// as a normal one.
MenuItem MenuItem::check(std::string id, std::string text, bool checked, std::optional<std::string> accelerator)
{
    MenuItem item = normal(std::move(id), std::move(text), std::move(accelerator));
    item.kind = Kind::Check;
    item.checked = checked;
    return item;
}

MenuItem MenuItem::submenu(std::string id, std::string text, std::vector<MenuItem> items)
{
    MenuItem item;
    item.kind = Kind::Submenu;
    item.id = std::move(id);
    item.text = std::move(text);
    item.items = std::move(items);
    return item;
}

MenuItem MenuItem::separator()
{
    return predefined_item(PredefinedItem::Separator);
}

MenuItem MenuItem::predefined_item(PredefinedItem which, std::string text)
{
    MenuItem item;
    item.kind = Kind::Predefined;
    item.predefined = which;
    item.text = std::move(text);
    return item;
}

Status validate_menu(const Menu& menu)
{
    std::set<std::string> ids;
    return validate_items(menu.items, ids);
}

MenuItem* find_item(Menu& menu, std::string_view id)
{
    return id.empty() ? nullptr : find_in(menu.items, id);
}

const MenuItem* find_item(const Menu& menu, std::string_view id)
{
    return id.empty() ? nullptr : find_in(menu.items, id);
}

Status apply_menu_change(Menu& menu, const MenuChange& change)
{
    // Remove is handled before the lookup because the item must be erased from its parent vector,
    // which find_item does not give.
    if (change.kind == MenuChange::Kind::Remove) {
        if (change.id.empty() || !remove_in(menu.items, change.id))
            return fail(fmt::format("no menu item {}", change.id));
        return ok();
    }
    MenuItem* item = find_item(menu, change.id);
    if (!item)
        return fail(fmt::format("no menu item {}", change.id));
    switch (change.kind) {
    case MenuChange::Kind::SetText:
        item->text = change.text;
        break;
    case MenuChange::Kind::SetEnabled:
        item->enabled = change.flag;
        break;
    case MenuChange::Kind::SetChecked:
        if (item->kind != MenuItem::Kind::Check)
            return fail(fmt::format("the menu item {} is not a check item", change.id));
        item->checked = change.flag;
        break;
    case MenuChange::Kind::Append:
        if (item->kind != MenuItem::Kind::Submenu)
            return fail(fmt::format("the menu item {} is not a submenu", change.id));
        item->items.push_back(change.item);
        break;
    // Never reached, since Remove returned above.
    case MenuChange::Kind::Remove:
        break;
    }
    return ok();
}

// Does nothing for a missing id or for an item that is not a check item.
void toggle_check_item(Menu& menu, std::string_view id)
{
    if (auto* item = find_item(menu, id); item && item->kind == MenuItem::Kind::Check)
        item->checked = !item->checked;
}

}  // namespace zelmar::framework
