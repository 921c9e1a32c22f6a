#pragma once

// The desktop's side of a tray icon, as a tray host speaks to it on the
// session bus: it reads the StatusNotifierItem's properties, clicks the icon,
// reads its dbusmenu layout, clicks entries and counts the menu's
// LayoutUpdated signals. Its calls go out from a thread of its own; the
// answers are waited for with `wait`, which a test whose item lives on its
// own main loop replaces by pumping that loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>

#include "base/result.h"
#include "framework/gtk/service_thread.h"

namespace zelmar::testing {

// One entry of a dbusmenu layout, flattened in order.
struct TrayMenuEntry {
    int number = 0;
    int depth = 0;
    std::string type;  // "standard" or "separator"
    std::string label;  // as the protocol carries it ("__" for one underscore)
    std::string shown;  // as a host shows it: mnemonic marks taken out
    bool enabled = true;
    std::string toggle_type;  // "checkmark" or empty
    int toggle_state = -1;
};

// One line per entry: "---" for a separator, else the shown label, after
// "(off) " when disabled and before " [x]" or " [ ]" for a check item.
std::vector<std::string> tray_menu_lines(const std::vector<TrayMenuEntry>& entries);

// The lines of the program's English tray menu before a reader, a printer or
// a card was seen and while the computer is not paired, under the status line
// `pairing`.
std::vector<std::string> unpaired_tray_menu_lines(std::string_view pairing);

struct TrayItemProperties {
    std::string id;
    std::string title;
    std::string status;
    std::string tooltip;  // the tooltip's title
    bool item_is_menu = true;
    std::string menu;  // the object path of its dbusmenu
    int icon_width = 0;
    int icon_height = 0;
};

class TrayClient {
public:
    // Runs the main loop (or waits) until done() holds; false on time-out.
    using Wait = std::function<bool(const std::function<bool()>& done, std::chrono::milliseconds timeout)>;

    // The item that owns `bus_name`. The default wait only waits.
    explicit TrayClient(std::string bus_name, Wait wait = {});
    ~TrayClient();
    TrayClient(const TrayClient&) = delete;
    TrayClient& operator=(const TrayClient&) = delete;

    Result<TrayItemProperties> item();
    // The host's calls for a left click, a middle click and a right click.
    Status activate();
    Status secondary_activate();
    Status context_menu();

    // The revision and the whole layout, flattened.
    Result<std::pair<std::uint32_t, std::vector<TrayMenuEntry>>> layout();
    // The entry whose shown label is this one, from a fresh layout.
    Result<TrayMenuEntry> entry(std::string_view shown);
    Status click(int number);
    Status click(std::string_view shown);

    std::size_t layout_updates();
    // Waits until more than `seen` LayoutUpdated signals have come.
    bool wait_layout_update(std::size_t seen, std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    Result<GVariant*> call(const char* path, const char* interface, const char* method, GVariant* parameters,
                           const GVariantType* reply_type);

    const std::string m_bus_name;
    Wait m_wait;
    framework::gtk::ServiceThread m_thread{"tray-client"};
    GDBusConnection* m_bus = nullptr;
    guint m_subscription = 0;
    std::mutex m_mutex;
    std::size_t m_layout_updates = 0;
};

}  // namespace zelmar::testing
