#pragma once

// The names under which documents that pages hand over are saved. A page
// proposes a name; only a plain file name with one of a few document
// extensions comes out, so nothing a page says can reach beyond the Downloads
// folder or save a program or a web page there.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace zelmar::bridge {

// The document types saved, by extension, lower case.
constexpr std::array<std::string_view, 14> accepted_download_types = {
    "pdf", "csv", "zip", "txt", "prn", "xml", "png", "jpg", "gif", "json", "xlsx", "jpeg", "webp", "heic",
};

// The proposed name from the raw value of the "Zelmar-Filename" request header
// (none when the header is missing). Pages send the name percent-encoded, so a
// value with any byte other than visible ASCII (32 to 126) or a tab is no name
// at all: the empty text. Otherwise each "%" with two hexadecimal digits becomes
// that byte (any other "%", and "+", stay as they are) and the bytes are read as
// UTF-8, each invalid sequence becoming U+FFFD.
std::string file_name_from_header(std::optional<std::string_view> value);

// A safe file name made of a proposed one, or none when it is refused: the part
// after the last slash or backslash; control characters (U+0000–U+001F,
// U+007F–U+009F) and any of <>:"|?* dropped; white space trimmed, full stops at
// the end removed, trimmed again; the extension after the last full stop lower
// cased (A–Z only) and one of accepted_download_types; the stem before it
// trimmed and not empty. The proposed name is read as UTF-8, invalid sequences
// becoming U+FFFD.
std::optional<std::string> clean_file_name(std::string_view proposed);

}  // namespace zelmar::bridge
