#pragma once

// What the GTK backend's files share. Private to framework/gtk.

#include <atomic>
#include <filesystem>
#include <memory>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/gtk/gtk_backend.h"

namespace zelmar::framework::gtk {

class GtkNativeWindow;
class MenuBars;
class TopFrameRules;

// The target of wake(): it outlives the backend, so that a wake from another
// thread that lands after the backend is gone finds no host and does nothing.
struct WakeState {
    BackendHost* host = nullptr;  // main thread only
    std::atomic<bool> pending{false};
};

// A new pixbuf holding a copy of the icon's pixels; null when they do not
// match its size.
GdkPixbuf* make_pixbuf(const Icon& icon);

struct GtkBackend::Internals {
    WebKitWebContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::shared_ptr<WakeState> wake = std::make_shared<WakeState>();
    GdkPixbuf* icon = nullptr;
    std::shared_ptr<const Assets> assets;
    std::filesystem::path downloads_folder;
    // The application menu on every window.
    std::unique_ptr<MenuBars> menu_bars;
    // The rules that keep top frames on their origin.
    std::unique_ptr<TopFrameRules> top_frame_rules;
    // The window whose web view is in its "create" signal: a window made now
    // with it as opener is that popup, and the engine loads its address itself.
    GtkNativeWindow* creating_popup_of = nullptr;
};

}  // namespace zelmar::framework::gtk
