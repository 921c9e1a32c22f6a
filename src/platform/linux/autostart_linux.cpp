#include "platform/autostart.h"

#include <limits.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "platform/folders.h"

namespace zelmar::platform {
namespace {

namespace fs = std::filesystem;

// Quoting as the Desktop Entry rules ask, so that no character of the
// argument (a space, a quote, a '$') can change the command that runs.
Result<std::string> quoted_argument(std::string_view argument)
{
    std::string quoted = "\"";
    for (char c : argument) {
        auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\n' && c != '\t' && c != '\r') || byte == 0x7f)
            return fail("an autostart entry cannot hold control characters");
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        // A '%' starts a field code, which the launcher would expand.
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// The characters that the Desktop Entry rules reserve, the start of a field
// code and control characters: an argument holding any of them is quoted.
bool needs_quotes(std::string_view argument)
{
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`%=";
    if (argument.empty())
        return true;
    for (char c : argument) {
        if (reserved.find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

std::string escaped_string_value(std::string_view value)
{
    std::string escaped;
    for (char c : value) {
        switch (c) {
        case '\\': escaped += "\\\\"; break;
        case '\n': escaped += "\\n"; break;
        case '\t': escaped += "\\t"; break;
        case '\r': escaped += "\\r"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

}  // namespace

std::optional<std::string> running_executable_path()
{
    std::string path(PATH_MAX, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
        if (n < 0)
            return std::nullopt;
        if (static_cast<std::size_t>(n) < path.size()) {
            path.resize(static_cast<std::size_t>(n));
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::optional<fs::path> autostart_folder()
{
    auto config = config_folder();
    if (!config)
        return std::nullopt;
    return *config / "autostart";
}

Result<std::string> desktop_entry_exec(std::span<const std::string_view> argv)
{
    std::string exec;
    for (std::string_view argument : argv) {
        // The program is always quoted; a plain argument such as
        // "--autostart" is written as it is.
        if (exec.empty() || needs_quotes(argument)) {
            if (!exec.empty())
                exec += ' ';
            exec += TRY(quoted_argument(argument));
        } else {
            exec += ' ';
            exec += argument;
        }
    }
    return escaped_string_value(exec);
}

Status write_autostart_entry(const fs::path& folder, std::string_view app_id, std::string_view name,
                             std::span<const std::string_view> argv)
{
    std::string exec = TRY(desktop_entry_exec(argv));
    const std::string extra[] = {"X-GNOME-Autostart-enabled=true"};
    return write_desktop_entry(folder, app_id, name, exec, extra);
}

Status write_desktop_entry(const fs::path& folder, std::string_view app_id, std::string_view name,
                           std::string_view exec, std::span<const std::string> extra_lines)
{
    std::string entry = fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name={}\n"
        "Exec={}\n"
        "Terminal=false\n",
        escaped_string_value(name), exec);
    for (auto& line : extra_lines) {
        entry += line;
        entry += '\n';
    }
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return fail(error.message());
    return write_whole_file_atomically(folder / fmt::format("{}.desktop", app_id), entry);
}

}  // namespace zelmar::platform
