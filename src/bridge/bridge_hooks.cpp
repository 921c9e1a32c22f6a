#include "bridge/bridge_hooks.h"

#include <memory>

#include "bridge/bridge_script.h"
#include "bridge/web_view_downloads.h"
#include "windows/web_windows.h"

namespace zelmar::bridge {

void add_bridge_hooks(const framework::AppHandle& app)
{
    // The hooks are the same for every caller: a second registration, which
    // the registry refuses, has nothing to add.
    app.manage(std::make_shared<windows::BridgeHooks>(
        windows::BridgeHooks{.init_script = bridge_init_script, .on_download = on_download}));
}

}  // namespace zelmar::bridge
