#pragma once

// Zoom factors: each window's current one in `Zoom`, and one factor for all
// windows in the settings (`zoom`), the last that any window took, at which
// the next window opens.

#include <string_view>

#include "framework/app.h"
#include "framework/window.h"

namespace zelmar::windows {

inline constexpr double min_zoom = 0.5;
inline constexpr double max_zoom = 3.0;

// A factor the program sets: clamped to 0.5 … 3.0; infinity or NaN gives 1.0.
double clamp_zoom(double factor);

// Two factors differ when they are more than 1e-6 apart.
bool zoom_differs(double a, double b);

// Keeps `factor` for the window `label` in `Zoom`, then, when it differs
// from the saved one, stores it in the settings and saves them (a failed save
// is logged; the factor stays in memory). The two locks are taken one after
// the other, never together. Any thread.
void remember_zoom(const framework::AppHandle& app, std::string_view label, double factor);

// The window's factor in `Zoom`; 1.0 when none was remembered for its label.
double window_zoom(const framework::Window& window);

// Clamps the factor (clamp_zoom), remembers it for the window and sets the
// web view to it; a refusal of the web view is dropped. The web view then
// reports the factor it took, which is remembered in its turn.
void set_window_zoom(const framework::Window& window, double factor);

// The zoom watch of every window: puts a hook into the window's hooks that
// remembers each factor the web view reports (the user's zoom and the
// program's), unclamped.
void watch_zoom_changes(framework::WindowHooks& hooks);

}  // namespace zelmar::windows
