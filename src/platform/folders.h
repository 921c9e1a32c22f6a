#pragma once

// Where the program keeps its files. Every answer is worked out afresh from the
// environment at each call; nothing is cached, created or checked unless said.

#include <filesystem>
#include <optional>

namespace zelmar::platform {

// The user's local application data folder: $XDG_DATA_HOME when it is an
// absolute path, else $HOME/.local/share; none when neither can be had.
std::optional<std::filesystem::path> local_data_folder();

// The user's private temporary folder: $XDG_RUNTIME_DIR when set, else a folder
// of this user's own (mode 0700) under the system's temporary path, created
// when missing. Never a folder that other users can write into.
std::filesystem::path temp_folder();

// "Zelmar" under local_data_folder(), or under temp_folder() when that is none.
std::filesystem::path product_folder();

// The XDG user dir DOWNLOAD (from $XDG_CONFIG_HOME/user-dirs.dirs, $HOME
// expanded), else $HOME/Downloads; none without a home.
std::optional<std::filesystem::path> downloads_folder();

}  // namespace zelmar::platform
