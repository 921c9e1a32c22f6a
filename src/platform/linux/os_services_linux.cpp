/*
 * Builds one OsServices value for Linux whose fields are set, by designated initializers, to the
 * same-named functions from the included platform headers; these initializers must follow the
 * struct's member order.
 */
#include "platform/os_services.h"

#include "platform/autostart.h"
#include "platform/folders.h"
#include "platform/process_start.h"

namespace zelmar::platform {

OsServices os_services()
{
    return {
        .local_data_folder = local_data_folder,
        .config_folder = config_folder,
        .temp_folder = temp_folder,
        .running_executable_path = running_executable_path,
        .current_start = current_start,
        .claim_instance = claim_instance,
        .listen_again = listen_again,
        .register_url_schemes = register_url_schemes,
        .start_process = start_process,
    };
}

}  // namespace zelmar::platform
