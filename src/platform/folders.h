#pragma once

// Where the program keeps its files. Every answer is worked out afresh from the
// environment at each call; nothing is cached, created or checked unless said.
// Paths in the XDG variables count only when they are absolute, as the XDG
// base directory rules require; a relative one is ignored.

#include <filesystem>
#include <optional>

namespace zelmar::platform {

// The user's local application data folder: $XDG_DATA_HOME when it is an
// absolute path, else $HOME/.local/share; none when neither can be had.
std::optional<std::filesystem::path> local_data_folder();

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute
// path, else $HOME/.config; none when neither can be had.
std::optional<std::filesystem::path> config_folder();

// The user's private temporary folder: $XDG_RUNTIME_DIR when it is an absolute
// path, else the folder "zelmar-<uid>" under $TMPDIR (when absolute) or /tmp,
// created with mode 0700 when missing. An existing one is used only when it is
// a real folder (not a symbolic link) owned by this user; its mode is tightened
// to 0700. When it is not, a fresh private folder is made under the same parent
// once per process and used from then on. Never a folder that other users can
// write into or read from: when no private folder can be had at all, the
// answer is a path under which nothing can be created, so that files meant for
// it fail to open rather than land in a shared place.
std::filesystem::path temp_folder();

// "Zelmar" under local_data_folder(), or under temp_folder() when that is none.
std::filesystem::path product_folder();

// The XDG user dir DOWNLOAD (the last XDG_DOWNLOAD_DIR line of
// config_folder()/user-dirs.dirs whose value is "$HOME/..." or an absolute
// path), else $HOME/Downloads; none without a home.
std::optional<std::filesystem::path> downloads_folder();

}  // namespace zelmar::platform
