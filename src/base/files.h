#pragma once

// Whole-file reads and crash-safe whole-file writes. Errors carry the
// operating system's text for the failure ("No such file or directory").

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace zelmar {

// The file's bytes. Only a regular file is read: a folder in place of the
// file is an error like any other, and so is anything else ("not a regular
// file"), which is refused without waiting on it (a FIFO, a device).
Result<std::string> read_whole_file(const std::filesystem::path& file);

// The same for a file that must be small: one that holds more than `most`
// bytes is refused ("larger than N bytes") without reading all of it.
Result<std::string> read_file_up_to(const std::filesystem::path& file, std::size_t most);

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
// and threads), locked (flock) from its creation until it is renamed, which
// is flushed to disk and renamed over the file, and then the folder is
// flushed so that the rename itself lasts. The folder must
// exist. On failure the temporary file is removed and `file` is untouched.
// Once the rename is made the write is done: a folder that cannot be flushed
// then is logged (a warning), not returned.
// `mode` is for a newly made file, before the umask.
Status write_whole_file_atomically(const std::filesystem::path& file, std::string_view bytes,
                                   unsigned mode = 0666);

// Removes the file (never what a link at its place leads to) and then flushes
// its folder, so that the removal outlasts a power cut. A file that is not
// there is no failure. As with write_whole_file_atomically, once the file is
// gone a folder that cannot be flushed is logged (a warning), not returned.
Status remove_file_durably(const std::filesystem::path& file);

// Renames `from` to `to` in the same folder, never over anything at `to`
// ("File exists"), then flushes the folder: for a file set aside under a name
// of its own. The folder flush is as in remove_file_durably.
Status rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes what write_whole_file_atomically left beside `file` when its
// process was killed mid-write: regular files named "<name>.<pid>-<n>.tmp"
// whose lock no one holds. One that is being written now is locked by its
// writer, whichever process, container or host that is, and is kept; so are
// this process's own, a file that cannot be opened or locked, anything else
// in the folder and whatever cannot be removed. The number of files removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& file);

// The same through the one sibling `temp` that the caller names, for a file
// whose owner looks after that name itself (removes it when it wipes the file):
// whatever is at `temp` is removed first (a link is removed, never followed),
// the temporary file is made anew with exactly `mode` (umask aside), and a
// step that fails removes it again. The folder must exist.
Status write_whole_file_through(const std::filesystem::path& temp, const std::filesystem::path& file,
                                std::string_view bytes, unsigned mode);

// The file that `path` names once the links standing at its place are read,
// each one (a relative one from its own folder) until the name is no link or
// names nothing yet; `path` itself when it is no link. Folders above are left
// as they are. Errors: the system's text ("Too many levels of symbolic links").
Result<std::filesystem::path> through_links(const std::filesystem::path& path);

// Makes the folder and each missing folder above it, every new one with mode
// 0700; the folder itself, when it was there already and is the user's, is
// given mode 0700 too. A link in place of the folder is followed (a data
// folder moved to another disk), and the folder it leads to is the one meant. For the folders that hold the user's data (settings,
// log, offline cache, the web engine's cookies and storage). Errors: the
// system's text ("Not a directory").
Status create_private_folders(const std::filesystem::path& folder);

// Creates the file with mode 0600 when it is missing, or gives an existing
// regular file of the user's mode 0600, never through a link: for a file that
// another part (the web engine) fills, whose data is the user's only.
Status make_private_file(const std::filesystem::path& file);

// Whether the name names a file in a folder, no more: not empty, "." or "..",
// and no slash or NUL.
bool is_plain_file_name(std::string_view name);

// The longest file name the file systems take, in bytes.
inline constexpr std::size_t max_file_name_bytes = 255;

// The name cut to at most `limit` bytes, its extension (from the last full
// stop) kept: the stem loses whole UTF-8 characters at its end. A name whose
// extension leaves no room for a stem is cut as a whole.
std::string shortened_file_name(std::string_view name, std::size_t limit = max_file_name_bytes);

struct CreatedFile {
    std::filesystem::path path;
    UniqueFd file;  // open for writing
};

// Creates a new file in the folder under the name, or, when that exists
// (whatever it is: file, folder, link), under "stem (1).ext" up to
// "stem (999).ext", the stem and extension split at the last full stop; each
// candidate is shortened to `longest` bytes, its number and extension kept. Each candidate is created atomically and only when it does not exist
// yet, so an existing file is never overwritten and two saves at once never
// share a file. `mode` before the umask. Errors: "too many files with that
// name" when all 1000 exist, "not a plain file name" for a name with a slash
// or NUL, or "." or "..", the system's text of any other failure.
Result<CreatedFile> create_unique_file(const std::filesystem::path& folder, std::string_view name,
                                       unsigned mode = 0666, std::size_t longest = max_file_name_bytes);

}  // namespace zelmar
