#pragma once

// Saving the documents that pages hand over as new files in the Downloads
// folder, never over an existing file, and the texts that downloads leave in the
// log and in the "zelmar-desktop:download" page event.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/files.h"
#include "base/unique_fd.h"

namespace zelmar::bridge {

using zelmar::CreatedFile;

// zelmar::create_unique_file (base/files.h) with the mode a browser's
// download gets (0666 less the umask), for a name that must be a plain file
// name (no slash, not "." or ".."), else "not a document the app saves". A
// name too long for the file system is shortened, its extension kept.
Result<CreatedFile> create_unique_file(const std::filesystem::path& folder, std::string_view name);

// The largest document a page may hand over to be saved.
inline constexpr std::size_t largest_document_bytes = 256 * 1024 * 1024;

// The file part of saving a page's document: the size, at most
// largest_document_bytes (else the message limit's text,
// framework::too_large_text, with the document's size and that limit); the
// name from the raw "Zelmar-Filename" header value, cleaned; a new file for
// it in the Downloads folder (none: "no Downloads folder"); all the bytes
// written and the file closed. Gives the file's full path, or the text for
// the page: "not a document the app saves", "no Downloads folder", "too many
// files with that name", or the system's text of a failed create, write or
// close (a partly written file stays where it is). Logs "saved download: {}"
// on success.
Result<std::filesystem::path> save_download_file(const std::optional<std::filesystem::path>& downloads_folder,
                                                 std::optional<std::string_view> file_name_header,
                                                 std::span<const std::uint8_t> bytes);

// The detail of "zelmar-desktop:download".
struct SavedDownload {
    std::uint32_t id = 0;
    std::string name;
};
// The recorded file's last path component as text (invalid UTF-8 replaced by
// U+FFFD), or the empty text when the path has none.
SavedDownload saved_download(std::uint32_t id, const std::filesystem::path& path);
// Compact JSON with "id" before "name": {"id":3,"name":"Attest 2024.pdf"}.
std::string saved_download_json(const SavedDownload& download);

// The log lines of downloads, word for word.
std::string saved_download_line(const std::filesystem::path& path);
std::string download_requested_line(std::string_view url, const std::filesystem::path& destination);
// The event's own path shows as None or Some("...") with backslash, double
// quote and control characters escaped, so that a path cannot break the line.
std::string download_finished_line(std::string_view url, const std::optional<std::filesystem::path>& path,
                                   bool success);

}  // namespace zelmar::bridge
