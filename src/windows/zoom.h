#pragma once

// Zoom factors: each window's current one in `Zoom`, and one factor for all
// windows in the settings (`zoom`), the last that any window took, at which
// the next window opens.

#include <string_view>

#include "framework/app.h"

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

}  // namespace zelmar::windows
