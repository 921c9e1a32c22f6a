#pragma once

// The OS services that the framework's plug-ins use (the user's folders, the
// running program and its start, the single-instance claim, the link
// handler's registration, starting a process), as callables that the
// program's set-up hands to each plug-in it makes. The framework library
// holds no OS form of its own: whoever makes a plug-in hands it the forms
// (a plug-in made without them gets os_services(), called where it is
// made), and a test can hand in forms of its own.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/instance_claim.h"
#include "platform/url_scheme.h"

namespace zelmar::platform {

struct OsServices {
    // As local_data_folder(), config_folder() and temp_folder() in folders.h.
    std::function<std::optional<std::filesystem::path>()> local_data_folder;
    std::function<std::optional<std::filesystem::path>()> config_folder;
    std::function<std::filesystem::path()> temp_folder;
    // As running_executable_path() in autostart.h.
    std::function<std::optional<std::string>()> running_executable_path;
    // As current_start(), claim_instance() and listen_again() in instance_claim.h.
    std::function<InstanceStart()> current_start;
    std::function<Result<InstanceClaim>(const std::filesystem::path& folder, std::string_view name,
                                        const InstanceStart& ours, LaterStartHandler on_later_start)>
        claim_instance;
    std::function<std::unique_ptr<InstanceListener>(ReleasedClaim claim, LaterStartHandler on_later_start)>
        listen_again;
    // As register_url_schemes() in url_scheme.h.
    std::function<Status(const UrlSchemeRegistration& registration)> register_url_schemes;
    // As start_process() in process_start.h.
    std::function<Status(const std::filesystem::path& executable, const std::vector<std::string>& argv)>
        start_process;
};

// This system's forms of each service (defined in linux/os_services_linux.cpp).
OsServices os_services();

}  // namespace zelmar::platform
