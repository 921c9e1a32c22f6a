/*
 * Registers the program as the handler of URL schemes. It writes a hidden desktop entry whose
 * MimeType lists one x-scheme-handler type per scheme, then edits mimeapps.list in the config
 * folder so each of those types names that entry. with_default_applications does the text edit: it
 * keeps every other line, rewrites an existing key for a given type in place, drops repeats of it,
 * and adds missing types at the end of the [Default Applications] group, or adds the group at the
 * end when there is none.
 */
#include "platform/url_scheme.h"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "platform/autostart.h"

namespace zelmar::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view default_group = "[Default Applications]";

std::string_view trimmed(std::string_view line)
{
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
        line.remove_prefix(1);
    // A trailing '\r' is cut too, so lines with CRLF endings still match keys and the group name.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
        line.remove_suffix(1);
    return line;
}

// The key of a "key=value" line, or empty.
std::string_view key_of(std::string_view line)
{
    auto eq = line.find('=');
    // For "x-scheme-handler/a = x.desktop" the key is "x-scheme-handler/a". A line without '='
    // gives an empty key, which the loop below never matches.
    return eq == std::string_view::npos ? std::string_view() : trimmed(line.substr(0, eq));
}

}  // namespace

std::string with_default_applications(std::string_view mimeapps, const std::vector<std::string>& mime_types,
                                      std::string_view desktop_id)
{
    auto lines = text::split_lines(mimeapps);
    std::vector<std::string> out;
    // written[i] is set once mime_types[i] has a line in the output.
    std::vector<bool> written(mime_types.size(), false);
    bool in_defaults = false;
    bool saw_defaults = false;

    auto flush_missing = [&] {
        for (std::size_t i = 0; i < mime_types.size(); ++i)
            if (!written[i]) {
                out.push_back(fmt::format("{}={}", mime_types[i], desktop_id));
                written[i] = true;
            }
    };

    for (auto line : lines) {
        std::string_view bare = trimmed(line);
        if (bare.starts_with('[')) {
            if (in_defaults) {
                // New entries go at the end of the group, before any blank
                // lines that separate it from the next one.
                std::size_t blanks = 0;
                while (blanks < out.size() && trimmed(out[out.size() - 1 - blanks]).empty())
                    ++blanks;
                std::vector<std::string> tail(out.end() - static_cast<std::ptrdiff_t>(blanks), out.end());
                out.resize(out.size() - blanks);
                flush_missing();
                out.insert(out.end(), tail.begin(), tail.end());
            }
            // A second [Default Applications] group counts too, but types already written are not
            // written again there.
            in_defaults = bare == default_group;
            saw_defaults = saw_defaults || in_defaults;
            out.emplace_back(line);
            continue;
        }
        if (in_defaults) {
            auto key = key_of(bare);
            bool replaced = false;
            for (std::size_t i = 0; i < mime_types.size() && !key.empty(); ++i) {
                if (key == mime_types[i]) {
                    if (!written[i])
                        out.push_back(fmt::format("{}={}", mime_types[i], desktop_id));
                    // The first line for a type becomes type=desktop_id in its place. Later lines
                    // with the same key are left out.
                    written[i] = true;  // a repeated key is dropped
                    replaced = true;
                    break;
                }
            }
            if (replaced)
                continue;
        }
        out.emplace_back(line);
    }
    if (in_defaults) {
        flush_missing();
    } else if (!saw_defaults) {
        // A blank line separates the new group from the last non-blank line.
        if (!out.empty() && !trimmed(out.back()).empty())
            out.emplace_back();
        out.emplace_back(default_group);
        flush_missing();
    }

    std::string text;
    // Each line gets '\n', so the result always ends with a newline.
    for (auto& line : out) {
        text += line;
        text += '\n';
    }
    return text;
}

Status register_url_schemes(const UrlSchemeRegistration& registration)
{
    if (registration.argv.empty())
        return fail("no program to register");
    std::vector<std::string_view> argv(registration.argv.begin(), registration.argv.end());
    // %u is the link, added unquoted after the program's own arguments.
    std::string exec = TRY(desktop_entry_exec(argv)) + " %u";
    std::vector<std::string> mime_types;
    std::string mime_list;
    for (auto& scheme : registration.schemes) {
        mime_types.push_back("x-scheme-handler/" + scheme);
        // Each type is followed by ';', e.g. "x-scheme-handler/a;x-scheme-handler/b;".
        mime_list += mime_types.back() + ";";
    }
    const std::string extra[] = {"NoDisplay=true", "MimeType=" + mime_list};
    std::string desktop_id = registration.app_id + ".desktop";
    auto applications = registration.data_folder / "applications";
    if (auto written = write_desktop_entry(applications, registration.app_id, registration.name, exec, extra); !written)
        return fail(fmt::format("{}: {}", applications.string(), written.error().text));

    std::error_code error;
    fs::create_directories(registration.config_folder, error);
    if (error)
        return fail(fmt::format("{}: {}", registration.config_folder.string(), error.message()));
    auto mimeapps_path = registration.config_folder / "mimeapps.list";
    std::string existing;
    // When the file is absent, the edit starts from empty text and adds the group.
    if (fs::exists(mimeapps_path, error))
        existing = TRY(read_whole_file(mimeapps_path));
    return write_whole_file_atomically(mimeapps_path, with_default_applications(existing, mime_types, desktop_id));
}

}  // namespace zelmar::platform
