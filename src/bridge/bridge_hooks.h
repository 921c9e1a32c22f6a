#pragma once

// What the bridge hands the web windows at set-up. The windows sit below the
// page commands and know neither the bridge's start script nor its download
// records; they take both from the state object windows::BridgeHooks, which
// this registers with the bridge's own forms.

#include "framework/app.h"

namespace zelmar::bridge {

// Registers windows::BridgeHooks: bridge_init_script and on_download. A
// second call keeps the hooks of the first. Before the first window is made.
void add_bridge_hooks(const framework::AppHandle& app);

}  // namespace zelmar::bridge
