#pragma once

// Whole-file reads and crash-safe whole-file writes. Errors carry the
// operating system's text for the failure ("No such file or directory").

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelmar {

// The file's bytes. A folder in place of the file is an error like any other.
Result<std::string> read_whole_file(const std::filesystem::path& file);

// One write to an open descriptor, again when a signal cuts it short: the
// number of bytes taken, which can be fewer than offered (0 only when the
// descriptor takes nothing), or the system's text.
Result<std::size_t> write_some(int fd, std::string_view bytes);

// Writes every byte to an open descriptor, in as many writes as the system
// needs; stops at the first failure, and at a write that takes nothing
// ("nothing was written") rather than try it for ever.
Status write_all(int fd, std::string_view bytes);

// Replaces `file` with `bytes` so that a crash or power cut at any moment
// leaves either the old content or the new, never a mix or an empty file:
// the bytes go to a sibling "<name>.<pid>-<n>.tmp" (unique across processes
// and threads), which is flushed to disk and renamed over the file, and then
// the folder is flushed so that the rename itself lasts. The folder must
// exist. On failure the temporary file is removed and `file` is untouched.
// `mode` is for a newly made file, before the umask.
Status write_whole_file_atomically(const std::filesystem::path& file, std::string_view bytes,
                                   unsigned mode = 0666);

// The same through the one sibling `temp` that the caller names, for a file
// whose owner looks after that name itself (removes it when it wipes the file):
// a `temp` that exists is emptied and given `mode` (exactly, umask aside), and
// a step that fails leaves it behind. The folder must exist.
Status write_whole_file_through(const std::filesystem::path& temp, const std::filesystem::path& file,
                                std::string_view bytes, unsigned mode);

}  // namespace zelmar
