/*
 * Keeps one GTK menu bar per attached window, all built from a single stored Menu model. attach()
 * records each window's bar and watches its "destroy" signal; install() stores the model and
 * builds every bar, uninstall() tears them down, and apply() changes the model first and then
 * patches each bar's widgets, found by id. Each bar has its own accelerator group added to its
 * window, so keys act on that window only. Clicks are deferred to idle callbacks: program items
 * report their id to the host held in the shared WakeState, and predefined items act on their
 * window or web view only while the weak WindowLink still names a host.
 */
#include "framework/gtk/gtk_menu_bar.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

#include "base/log.h"
#include "framework/gtk/gtk_internals.h"
#include "framework/gtk/idle.h"
#include "framework/gtk/gtk_window.h"

namespace zelmar::framework::gtk {

namespace {

constexpr std::string_view log_target = "zelmar_desktop::framework";

// The desktop's usual keys for the predefined items.
std::optional<std::string_view> predefined_accelerator(PredefinedItem item)
{
    // Maximize, Hide and Separator fall to the default and get no key; make() then adds no
    // accelerator.
    switch (item) {
    case PredefinedItem::Undo: return "Ctrl+Z";
    case PredefinedItem::Redo: return "Ctrl+Shift+Z";
    case PredefinedItem::Cut: return "Ctrl+X";
    case PredefinedItem::Copy: return "Ctrl+C";
    case PredefinedItem::Paste: return "Ctrl+V";
    case PredefinedItem::SelectAll: return "Ctrl+A";
    case PredefinedItem::Minimize: return "Ctrl+M";
    case PredefinedItem::Fullscreen: return "F11";
    case PredefinedItem::CloseWindow: return "Ctrl+W";
    case PredefinedItem::Quit: return "Ctrl+Q";
    default: return std::nullopt;
    }
}

// Used only when the item brings no text of its own; Separator never reaches it, since make()
// returns before the label.
std::string_view predefined_label(PredefinedItem item)
{
    switch (item) {
    case PredefinedItem::Undo: return "Undo";
    case PredefinedItem::Redo: return "Redo";
    case PredefinedItem::Cut: return "Cut";
    case PredefinedItem::Copy: return "Copy";
    case PredefinedItem::Paste: return "Paste";
    case PredefinedItem::SelectAll: return "Select All";
    case PredefinedItem::Minimize: return "Minimize";
    case PredefinedItem::Maximize: return "Zoom";
    case PredefinedItem::Fullscreen: return "Full Screen";
    case PredefinedItem::CloseWindow: return "Close Window";
    case PredefinedItem::Hide: return "Hide";
    case PredefinedItem::Quit: return "Quit";
    case PredefinedItem::Separator: return "";
    }
    return "";
}

// Non-null for the six editing items only: run_predefined's default branch calls it, so any other
// item reaching that branch does nothing.
const char* editing_command(PredefinedItem item)
{
    switch (item) {
    case PredefinedItem::Undo: return WEBKIT_EDITING_COMMAND_UNDO;
    case PredefinedItem::Redo: return WEBKIT_EDITING_COMMAND_REDO;
    case PredefinedItem::Cut: return WEBKIT_EDITING_COMMAND_CUT;
    case PredefinedItem::Copy: return WEBKIT_EDITING_COMMAND_COPY;
    case PredefinedItem::Paste: return WEBKIT_EDITING_COMMAND_PASTE;
    case PredefinedItem::SelectAll: return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    default: return nullptr;
    }
}

struct Keys {
    guint keyval = 0;
    GdkModifierType modifiers = GdkModifierType(0);
};

// If parse_accelerator gives key "Z" with ctrl and shift set, this yields the keyval of 'z' with
// Control|Shift: a one-character key is lowered, and Shift comes only from the modifier flag.
std::optional<Keys> keys_of(std::string_view text)
{
    auto accelerator = parse_accelerator(text);
    if (!accelerator)
        return std::nullopt;
    Keys keys;
    const std::string& key = accelerator->key;
    if (key.size() == 1)
        keys.keyval = gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(static_cast<unsigned char>(key[0]))));
    else if (key == "Plus")
        keys.keyval = GDK_KEY_plus;
    else
        keys.keyval = gdk_keyval_from_name(key.c_str());
    // No usable key: add_accelerator logs it and the item stays without one.
    if (keys.keyval == 0 || keys.keyval == GDK_KEY_VoidSymbol)
        return std::nullopt;
    int modifiers = 0;
    if (accelerator->ctrl)
        modifiers |= GDK_CONTROL_MASK;
    if (accelerator->shift)
        modifiers |= GDK_SHIFT_MASK;
    // Alt is GDK's MOD1 modifier.
    if (accelerator->alt)
        modifiers |= GDK_MOD1_MASK;
    if (accelerator->super)
        modifiers |= GDK_SUPER_MASK;
    keys.modifiers = GdkModifierType(modifiers);
    return keys;
}

// --- what a chosen item does, run from an idle callback

struct ProgramItemChosen {
    // Holds the shared WakeState rather than the MenuBars, so a click handled after the backend is
    // gone finds a null host and does nothing.
    std::shared_ptr<WakeState> wake;
    std::string id;
};

void on_program_item(GtkMenuItem*, gpointer data)
{
    // The data is copied into the task: it belongs to the signal connection and is freed when the
    // item is destroyed, which the menu change made by the click's own handler may do before the
    // task runs.
    run_when_idle([chosen = *static_cast<ProgramItemChosen*>(data)] {
        if (chosen.wake->host)
            chosen.wake->host->menu_event(chosen.id);
    });
}

struct PredefinedChosen {
    std::weak_ptr<WindowLink> link;
    GtkWindow* window;  // a reference of ours
    WebKitWebView* view;  // a reference of ours
    PredefinedItem item;
};

// The idle source's destroy notify: drops the references taken at click time whether or not
// run_predefined acted.
void free_predefined(gpointer data)
{
    auto* chosen = static_cast<PredefinedChosen*>(data);
    g_object_unref(chosen->window);
    g_object_unref(chosen->view);
    delete chosen;
}

gboolean run_predefined(gpointer data)
{
    auto* chosen = static_cast<PredefinedChosen*>(data);
    auto link = chosen->link.lock();
    // report_destroyed nulls the link's host, and the window's destructor nulls the link, so a
    // closed window is left alone.
    if (!link || !link->host)
        return G_SOURCE_REMOVE;  // the window has gone meanwhile
    GtkWindow* window = chosen->window;
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    // Read once and used only for Fullscreen; with no GdkWindow yet the state is 0, so the toggle
    // goes into full screen.
    GdkWindowState state = native ? gdk_window_get_state(native) : GdkWindowState(0);
    switch (chosen->item) {
    case PredefinedItem::Minimize:
        gtk_window_iconify(window);
        break;
    case PredefinedItem::Maximize:
        if (gtk_window_is_maximized(window))
            gtk_window_unmaximize(window);
        else
            gtk_window_maximize(window);
        break;
    case PredefinedItem::Fullscreen:
        if (state & GDK_WINDOW_STATE_FULLSCREEN)
            gtk_window_unfullscreen(window);
        else
            gtk_window_fullscreen(window);
        break;
    case PredefinedItem::Hide:
        gtk_widget_hide(GTK_WIDGET(window));
        break;
    case PredefinedItem::CloseWindow:
    // Quit too asks only this window to close; what follows is the core's choice.
    case PredefinedItem::Quit:
        // The core decides, as for the window manager's close button.
        link->host->close_requested();
        break;
    // Separator and the other items without an editing command fall through with a null command
    // and do nothing.
    default:
        if (const char* command = editing_command(chosen->item))
            webkit_web_view_execute_editing_command(chosen->view, command);
        break;
    }
    return G_SOURCE_REMOVE;
}

// Owned by the "activate" connection: make() frees it through the closure notify when the handler
// goes.
struct PredefinedItemData {
    std::weak_ptr<WindowLink> link;
    GtkWindow* window;  // borrowed: the item lives inside it
    WebKitWebView* view;  // borrowed likewise
    PredefinedItem item;
};

void on_predefined_item(GtkMenuItem*, gpointer data)
{
    auto* item = static_cast<PredefinedItemData*>(data);
    // References are taken at click time so that window and view outlive the idle task even if
    // destroyed meanwhile.
    auto* chosen = new PredefinedChosen{item->link, GTK_WINDOW(g_object_ref(item->window)),
                                        WEBKIT_WEB_VIEW(g_object_ref(item->view)), item->item};
    g_idle_add_full(G_PRIORITY_DEFAULT, run_predefined, chosen, free_predefined);
}

}  // namespace

// One window's bar; menubar, accel, items and check_handlers are empty while no menu is installed.
struct MenuBars::Bar {
    std::shared_ptr<WakeState> wake;
    std::weak_ptr<WindowLink> link;
    GtkWindow* window = nullptr;  // borrowed from the window, which outlives its bar
    WebKitWebView* view = nullptr;
    GtkBox* box = nullptr;
    GtkWidget* menubar = nullptr;
    // Made by build_bar and released by drop_bar; each build gets a fresh group.
    GtkAccelGroup* accel = nullptr;
    // Disconnected whenever the bar goes, so the window's later destruction never calls into a
    // freed MenuBars.
    gulong destroy_handler = 0;
    // The widgets of the items with an id (submenus too).
    std::map<std::string, GtkWidget*, std::less<>> items;
    // A check item's own handler, blocked while the program sets its mark.
    std::map<GtkWidget*, gulong> check_handlers;

    GtkWidget* make(const MenuItem& item);
    void fill(GtkMenuShell* shell, const std::vector<MenuItem>& items);
    void add_accelerator(GtkWidget* widget, std::string_view text);
};

// An accelerator without a key is logged and skipped; the item itself is still made.
void MenuBars::Bar::add_accelerator(GtkWidget* widget, std::string_view text)
{
    auto keys = keys_of(text);
    if (!keys) {
        log::info(log_target, "the menu accelerator {} has no key here", text);
        return;
    }
    gtk_widget_add_accelerator(widget, "activate", accel, keys->keyval, keys->modifiers, GTK_ACCEL_VISIBLE);
}

// Returns a new widget for the caller to append; items with an id are recorded in items, a
// duplicate id keeping the later widget.
GtkWidget* MenuBars::Bar::make(const MenuItem& item)
{
    GtkWidget* widget = nullptr;
    switch (item.kind) {
    case MenuItem::Kind::Predefined: {
        // Returns before sensitivity and id recording, so a separator is never disabled or looked
        // up.
        if (item.predefined == PredefinedItem::Separator)
            return gtk_separator_menu_item_new();
        std::string label = item.text.empty() ? std::string(predefined_label(item.predefined)) : item.text;
        widget = gtk_menu_item_new_with_label(label.c_str());
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_predefined_item),
                              new PredefinedItemData{link, window, view, item.predefined},
                              [](gpointer data, GClosure*) { delete static_cast<PredefinedItemData*>(data); },
                              GConnectFlags(0));
        if (auto accelerator = predefined_accelerator(item.predefined))
            add_accelerator(widget, *accelerator);
        break;
    }
    case MenuItem::Kind::Submenu: {
        widget = gtk_menu_item_new_with_label(item.text.c_str());
        // The submenu shares the bar's accelerator group, so its items' keys work from the window.
        GtkWidget* submenu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(submenu), accel);
        fill(GTK_MENU_SHELL(submenu), item.items);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
        break;
    }
    case MenuItem::Kind::Check:
    case MenuItem::Kind::Normal: {
        // Plain labels: an underscore or a markup character in a title shows
        // as written.
        bool check = item.kind == MenuItem::Kind::Check;
        widget = check ? gtk_check_menu_item_new_with_label(item.text.c_str())
                       : gtk_menu_item_new_with_label(item.text.c_str());
        if (check)
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        // The handler id is kept for check items only, so that apply() can block it while setting
        // the mark.
        gulong handler = g_signal_connect_data(
            widget, "activate", G_CALLBACK(on_program_item), new ProgramItemChosen{wake, item.id},
            [](gpointer data, GClosure*) { delete static_cast<ProgramItemChosen*>(data); }, GConnectFlags(0));
        if (check)
            check_handlers[widget] = handler;
        if (item.accelerator)
            add_accelerator(widget, *item.accelerator);
        break;
    }
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    if (!item.id.empty())
        items[item.id] = widget;
    return widget;
}

// Recurses through make() for submenus, so the whole tree is built and every id under it recorded.
void MenuBars::Bar::fill(GtkMenuShell* shell, const std::vector<MenuItem>& children)
{
    for (const auto& child : children)
        gtk_menu_shell_append(shell, make(child));
}

MenuBars::MenuBars(std::shared_ptr<WakeState> wake) : m_wake(std::move(wake)) {}

// Bars are taken down and their destroy handlers disconnected, since the windows may outlive this
// object.
MenuBars::~MenuBars()
{
    for (auto& bar : m_bars) {
        drop_bar(*bar);
        g_signal_handler_disconnect(bar->window, bar->destroy_handler);
    }
}

// The window's child must be a GtkBox; without an installed menu the bar stays empty until
// install() builds it.
void MenuBars::attach(GtkNativeWindow& window)
{
    auto bar = std::make_unique<Bar>();
    bar->wake = m_wake;
    bar->link = window.link();
    bar->window = window.gtk_window();
    bar->view = window.view();
    bar->box = GTK_BOX(gtk_bin_get_child(GTK_BIN(bar->window)));
    bar->destroy_handler = g_signal_connect(bar->window, "destroy", G_CALLBACK(on_window_destroyed), this);
    if (m_menu)
        build_bar(*bar);
    m_bars.push_back(std::move(bar));
}

// A window with no bar here is ignored; otherwise its widgets are dropped and the handler
// disconnected before the Bar is erased.
void MenuBars::on_window_destroyed(GtkWidget* window, gpointer data)
{
    auto* self = static_cast<MenuBars*>(data);
    auto it = std::find_if(self->m_bars.begin(), self->m_bars.end(),
                           [&](const auto& bar) { return GTK_WIDGET(bar->window) == window; });
    if (it == self->m_bars.end())
        return;
    self->drop_bar(**it);
    g_signal_handler_disconnect((*it)->window, (*it)->destroy_handler);
    self->m_bars.erase(it);
}

// Packed at the start and moved to index 0, so the bar sits above the view that the window packs
// at the end; show_all is needed because the window may already be shown.
void MenuBars::build_bar(Bar& bar)
{
    bar.accel = gtk_accel_group_new();
    gtk_window_add_accel_group(bar.window, bar.accel);
    bar.menubar = gtk_menu_bar_new();
    bar.fill(GTK_MENU_SHELL(bar.menubar), m_menu->items);
    gtk_box_pack_start(bar.box, bar.menubar, FALSE, FALSE, 0);
    gtk_box_reorder_child(bar.box, bar.menubar, 0);
    gtk_widget_show_all(bar.menubar);
}

// For a bar without a menu this only clears the maps; the maps are cleared because their widgets
// die with the menubar.
void MenuBars::drop_bar(Bar& bar)
{
    if (bar.menubar)
        gtk_widget_destroy(bar.menubar);
    bar.menubar = nullptr;
    if (bar.accel) {
        gtk_window_remove_accel_group(bar.window, bar.accel);
        // Balances the reference from gtk_accel_group_new.
        g_object_unref(bar.accel);
    }
    bar.accel = nullptr;
    bar.items.clear();
    bar.check_handlers.clear();
}

// The old bars and accelerator groups go first; the copy of the menu stays as the model that
// apply() changes.
void MenuBars::install(const Menu& menu)
{
    uninstall();
    m_menu = menu;
    for (auto& bar : m_bars)
        build_bar(*bar);
}

void MenuBars::uninstall()
{
    for (auto& bar : m_bars)
        drop_bar(*bar);
    m_menu.reset();
}

namespace {

// Gathers the item's own id and those of all its descendants.
void collect_ids(const MenuItem& item, std::vector<std::string>& ids)
{
    if (!item.id.empty())
        ids.push_back(item.id);
    for (const auto& child : item.items)
        collect_ids(child, ids);
}

}  // namespace

// The model changes first; if apply_menu_change fails, no widget is touched. Bars that lack the id
// are skipped.
Status MenuBars::apply(const MenuChange& change)
{
    if (!m_menu)
        return fail("no application menu is installed");
    std::vector<std::string> removed;
    // Collected before the change, since afterwards find_item cannot find the removed item.
    if (change.kind == MenuChange::Kind::Remove)
        if (const auto* item = find_item(*m_menu, change.id))
            collect_ids(*item, removed);
    TRY_STATUS(apply_menu_change(*m_menu, change));

    for (auto& bar : m_bars) {
        // Looked up by change.id for every kind; for Append that id names the submenu item.
        auto it = bar->items.find(change.id);
        if (it == bar->items.end())
            continue;
        GtkWidget* widget = it->second;
        switch (change.kind) {
        case MenuChange::Kind::SetText:
            gtk_menu_item_set_label(GTK_MENU_ITEM(widget), change.text.c_str());
            break;
        case MenuChange::Kind::SetEnabled:
            gtk_widget_set_sensitive(widget, change.flag);
            break;
        case MenuChange::Kind::SetChecked: {
            // Setting the mark activates the item; that is no choice of the user's.
            gulong handler = bar->check_handlers.at(widget);
            g_signal_handler_block(widget, handler);
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), change.flag);
            g_signal_handler_unblock(widget, handler);
            break;
        }
        case MenuChange::Kind::Remove:
            // Ids are erased before the widget is destroyed, so neither map keeps a pointer to a
            // dead widget.
            for (const auto& id : removed) {
                if (auto gone = bar->items.find(id); gone != bar->items.end()) {
                    bar->check_handlers.erase(gone->second);
                    bar->items.erase(gone);
                }
            }
            // Destroying the item takes its submenu and all children with it.
            gtk_widget_destroy(widget);
            break;
        case MenuChange::Kind::Append: {
            GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget));
            // Made through make(), so the new item is recorded under its id and gets its
            // accelerator in this bar's group.
            GtkWidget* made = bar->make(change.item);
            gtk_menu_shell_append(GTK_MENU_SHELL(submenu), made);
            // The bar was shown earlier, so the new item must be shown itself.
            gtk_widget_show_all(made);
            break;
        }
        }
    }
    return ok();
}

// Null both for a window without a bar and for one whose bar holds no menu.
GtkWidget* MenuBars::bar_of(GtkWindow* window) const
{
    for (const auto& bar : m_bars)
        if (bar->window == window)
            return bar->menubar;
    return nullptr;
}

}  // namespace zelmar::framework::gtk
