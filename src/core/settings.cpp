#include "core/settings.h"

#include <cerrno>
#include <cmath>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "platform/folders.h"

namespace zelmar {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view file_name = "desktop-settings.json";

// Every field keeps its default when missing, in the object form and at the
// end of the array form.
constexpr json::Field<Settings> settings_fields[] = {
    json::field<&Settings::open_window_at_login>("open_window_at_login", json::Presence::Defaulted),
    json::field<&Settings::autostart_registered>("autostart_registered", json::Presence::Defaulted),
    json::field<&Settings::workstation_declined>("workstation_declined", json::Presence::Defaulted),
    json::field<&Settings::names_hidden_for>("names_hidden_for", json::Presence::Defaulted),
    json::field<&Settings::zoom>("zoom", json::Presence::Defaulted),
};

const char* flag(bool value)
{
    return value ? "true" : "false";
}

// A save replaces the file by a rename, which the file's own mode does not
// stop; a file the user made read-only is kept by refusing here what a write
// into it would be refused. Root may write any file, but one whose mode lets
// nobody write it was made read-only on purpose, so that counts for root too.
Status writable(const fs::path& file)
{
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        return errno == ENOENT ? ok() : fail(errno_text(errno));
    if (S_ISDIR(info.st_mode))
        return ok();  // the rename names that fault itself
    if (::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0)
        return fail(errno_text(errno));
    if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return fail(errno_text(EACCES));
    return ok();
}

}  // namespace

Status read_value(json::Reader& reader, Settings& settings)
{
    return json::read_record(reader, settings, "struct Settings", settings_fields);
}

fs::path settings_path()
{
    return platform::product_folder() / file_name;
}

Settings load_settings()
{
    return load_settings_from(settings_path());
}

Status save_settings(const Settings& settings)
{
    return save_settings_to(settings_path(), settings);
}

Settings load_settings_from(const fs::path& file)
{
    // No partial result: one bad value gives the defaults for every field.
    // Nothing is reported: a damaged file is replaced by the next save.
    const auto bytes = read_whole_file(file);
    if (!bytes || !text::is_valid_utf8(*bytes))
        return Settings{};
    return parse_settings(*bytes).value_or(Settings{});
}

Status save_settings_to(const fs::path& file, const Settings& settings)
{
    TRY_STATUS(create_private_folders(file.parent_path()));
    // A settings file that is a link (kept with the user's other dotfiles,
    // say) stays one: the file it leads to is the one replaced.
    const fs::path target = TRY(through_links(file));
    TRY_STATUS(writable(target));
    return write_whole_file_atomically(target, settings_text(settings));
}

Result<Settings> parse_settings(std::string_view text)
{
    return json::parse<Settings>(text);
}

std::string settings_text(const Settings& settings)
{
    std::string out = "{\n";
    out += fmt::format("  \"open_window_at_login\": {},\n", flag(settings.open_window_at_login));
    out += fmt::format("  \"autostart_registered\": {},\n", flag(settings.autostart_registered));
    out += fmt::format("  \"workstation_declined\": {},\n", flag(settings.workstation_declined));
    out += "  \"names_hidden_for\": [";
    for (std::size_t i = 0; i < settings.names_hidden_for.size(); ++i) {
        out += i == 0 ? "\n    " : ",\n    ";
        json::append_quoted(out, settings.names_hidden_for[i]);
    }
    if (!settings.names_hidden_for.empty())
        out += "\n  ";
    out += "],\n";
    // JSON has no infinity or NaN, and "null" would make the whole file read as
    // the defaults; a window counts such a factor as 1.0 anyway.
    const double zoom = std::isfinite(settings.zoom) ? settings.zoom : 1.0;
    out += fmt::format("  \"zoom\": {}\n}}", json::format_double(zoom));
    return out;
}

SettingsState::SettingsState(Settings settings, Saver saver)
    : m_settings(std::move(settings)), m_saver(std::move(saver))
{
}

SettingsState::Guard SettingsState::lock()
{
    return Guard(m_mutex, m_settings, m_saver);
}

Settings SettingsState::snapshot() const
{
    std::lock_guard lock(m_mutex);
    return m_settings;
}

Status SettingsState::change(const std::function<void(Settings&)>& edit)
{
    auto guard = lock();
    edit(*guard);
    return guard.save();
}

}  // namespace zelmar
