#pragma once

// Where the offline cache file lives and how it is replaced on disk.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelmar::offline_cache {

// Each byte as two lower-case hexadecimal digits, in order.
std::string lower_hex_bytes(std::span<const std::uint8_t> bytes);

// "offline-cache-{8 hex}.bin" in the product folder: the hex is the first four
// bytes of the SHA-256 of the API base address, so every service address has
// a file of its own.
std::filesystem::path cache_file_path(const std::filesystem::path& product_folder, std::string_view api_base);

// The sibling that a write goes through: the path with ".tmp" appended.
std::filesystem::path temp_path(const std::filesystem::path& path);

// Replaces the file at `path` with `bytes` so that a crash or a power cut
// leaves either the old file or the new one: creates the missing folders,
// removes what is at temp_path(path) (a stale file, a link), creates it anew
// (mode 0600, for the user's eyes only), writes and flushes it, renames it
// over `path` and flushes the folder. The first step that fails ends it with
// the system's description of the fault, and removes the temporary file; the
// old file is only ever replaced by the rename.
Status write_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace zelmar::offline_cache
