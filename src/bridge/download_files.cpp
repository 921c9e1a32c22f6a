#include "bridge/download_files.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/text.h"
#include "bridge/download_names.h"
#include "framework/page_channel.h"

namespace zelmar::bridge {
namespace {

constexpr std::string_view log_target = "zelmar_desktop::bridge";

// Path bytes as text, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path)
{
    return text::to_valid_utf8(path.native());
}

// A string literal as a debugging aid would print it: in double quotes, with
// backslash, double quote and control characters escaped.
std::string debug_quoted(std::string_view raw)
{
    const std::string valid = text::to_valid_utf8(raw);
    std::string out = "\"";
    for (std::size_t at = 0; at < valid.size();) {
        const text::Utf8Step step = text::next_code_point(valid, at);
        const char32_t c = step.code_point;
        switch (c) {
        case U'\\': out += "\\\\"; break;
        case U'"': out += "\\\""; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        case U'\0': out += "\\0"; break;
        default:
            if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
            else
                out.append(valid, at, step.length);
        }
        at += step.length;
    }
    return out + "\"";
}


}  // namespace

Result<CreatedFile> create_unique_file(const std::filesystem::path& folder, std::string_view name)
{
    if (!is_plain_file_name(name))
        return fail("not a document the app saves");
    return zelmar::create_unique_file(folder, name);
}

Result<std::filesystem::path> save_download_file(const std::optional<std::filesystem::path>& downloads_folder,
                                                 std::optional<std::string_view> file_name_header,
                                                 std::span<const std::uint8_t> bytes)
{
    // The message that brought the document has room for its name and
    // headers beside the base64, so a document a little over the limit can
    // come through: its own size is what counts.
    if (bytes.size() > largest_document_bytes)
        return fail(framework::too_large_text(bytes.size(), largest_document_bytes));
    auto name = clean_file_name(file_name_from_header(file_name_header));
    if (!name)
        return fail("not a document the app saves");
    if (!downloads_folder)
        return fail("no Downloads folder");
    CreatedFile created = TRY(create_unique_file(*downloads_folder, *name));
    TRY_STATUS(write_all(created.file.get(),
                         std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    TRY_STATUS(created.file.close());
    log::info(log_target, "{}", saved_download_line(created.path));
    return std::move(created.path);
}

SavedDownload saved_download(std::uint32_t id, const std::filesystem::path& path)
{
    // The last real component: a trailing slash or "." does not count, and a
    // path that ends in ".." or is only a root has none.
    std::filesystem::path last;
    for (const auto& part : path) {
        if (part.empty() || part == ".")
            continue;
        last = part;
    }
    if (last == ".." || last.has_root_directory())
        last.clear();
    return {id, path_text(last)};
}

std::string saved_download_json(const SavedDownload& download)
{
    return json::write(nlohmann::ordered_json{{"id", download.id}, {"name", download.name}});
}

std::string saved_download_line(const std::filesystem::path& path)
{
    return fmt::format("saved download: {}", path_text(path));
}

std::string download_requested_line(std::string_view url, const std::filesystem::path& destination)
{
    return fmt::format("download requested: {} -> {}", url, path_text(destination));
}

std::string download_finished_line(std::string_view url, const std::optional<std::filesystem::path>& path,
                                   bool success)
{
    const std::string shown = path ? fmt::format("Some({})", debug_quoted(path->native())) : "None";
    return fmt::format("download finished: {} -> {}, success={}", url, shown, success);
}

}  // namespace zelmar::bridge
