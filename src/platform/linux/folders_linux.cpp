#include "platform/folders.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace zelmar::platform {
namespace {

namespace fs = std::filesystem;

// A path under which nothing can ever be created (/dev/null is not a folder),
// for the case where no private temporary folder can be had.
constexpr const char* unusable_folder = "/dev/null/zelmar";

std::optional<fs::path> absolute_env(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/')
        return std::nullopt;
    return fs::path(value);
}

fs::path without_trailing_slash(fs::path path)
{
    while (!path.has_filename() && path.has_relative_path())
        path = path.parent_path();
    return path;
}

// True when `folder` is a real folder (not a symbolic link) owned by this
// user that nobody else can enter; a folder of ours with a looser mode is
// tightened. Works on the opened folder, so a swap of the name between the
// checks cannot fool it.
bool is_private_folder(const fs::path& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    if (ok && (st.st_mode & 077) != 0)
        ok = ::fchmod(fd, 0700) == 0;
    ::close(fd);
    return ok;
}

bool make_private_folder(const fs::path& folder)
{
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    return is_private_folder(folder);
}

// When the per-user folder is taken by someone else (or is a link), a folder
// with a random name is made instead, once per process, so that every file of
// this run lands in the same place.
std::optional<fs::path> fallback_private_folder(const fs::path& parent)
{
    static std::mutex mutex;
    static std::optional<fs::path> made;
    std::lock_guard lock(mutex);
    if (made && is_private_folder(*made))
        return made;
    std::string name = (parent / fmt::format("zelmar-{}-XXXXXX", ::geteuid())).string();
    if (::mkdtemp(name.data()) == nullptr)
        return std::nullopt;
    made = fs::path(name);
    return made;
}

std::optional<fs::path> home_folder()
{
    return absolute_env("HOME");
}

// Reads one value of user-dirs.dirs: a double-quoted text in which a backslash
// escapes the next character, either "$HOME/..." or an absolute path.
std::optional<fs::path> parse_user_dir_value(std::string_view value, const std::optional<fs::path>& home)
{
    if (value.empty() || value.front() != '"')
        return std::nullopt;
    std::string text;
    bool closed = false;
    for (std::size_t i = 1; i < value.size(); ++i) {
        char c = value[i];
        if (c == '\\' && i + 1 < value.size()) {
            text += value[++i];
        } else if (c == '"') {
            closed = true;
            break;
        } else {
            text += c;
        }
    }
    if (!closed)
        return std::nullopt;
    constexpr std::string_view home_prefix = "$HOME/";
    if (text.starts_with(home_prefix)) {
        if (!home)
            return std::nullopt;
        return without_trailing_slash(*home / text.substr(home_prefix.size()));
    }
    if (text.starts_with('/'))
        return without_trailing_slash(fs::path(text));
    return std::nullopt;
}

std::optional<fs::path> xdg_user_dir(std::string_view key, const std::optional<fs::path>& home)
{
    auto config = config_folder();
    if (!config)
        return std::nullopt;
    std::ifstream file(*config / "user-dirs.dirs");
    std::optional<fs::path> found;
    std::string line;
    while (std::getline(file, line)) {
        std::string_view rest = line;
        auto skip_blanks = [&rest] {
            while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
                rest.remove_prefix(1);
        };
        skip_blanks();
        if (!rest.starts_with(key))
            continue;
        rest.remove_prefix(key.size());
        skip_blanks();
        if (!rest.starts_with('='))
            continue;
        rest.remove_prefix(1);
        skip_blanks();
        // Like the shell that the file is written for, a later line wins.
        if (auto dir = parse_user_dir_value(rest, home))
            found = std::move(dir);
    }
    return found;
}

}  // namespace

std::optional<fs::path> local_data_folder()
{
    if (auto data = absolute_env("XDG_DATA_HOME"))
        return data;
    if (auto home = home_folder())
        return *home / ".local" / "share";
    return std::nullopt;
}

std::optional<fs::path> config_folder()
{
    if (auto config = absolute_env("XDG_CONFIG_HOME"))
        return config;
    if (auto home = home_folder())
        return *home / ".config";
    return std::nullopt;
}

fs::path temp_folder()
{
    if (auto runtime = absolute_env("XDG_RUNTIME_DIR"))
        return *runtime;
    std::vector<fs::path> parents;
    if (auto tmpdir = absolute_env("TMPDIR"))
        parents.push_back(without_trailing_slash(*tmpdir));
    if (parents.empty() || parents.front() != "/tmp")
        parents.emplace_back("/tmp");
    std::string name = fmt::format("zelmar-{}", ::geteuid());
    for (const auto& parent : parents) {
        fs::path folder = parent / name;
        if (make_private_folder(folder))
            return folder;
    }
    for (const auto& parent : parents) {
        if (auto folder = fallback_private_folder(parent))
            return *folder;
    }
    return fs::path(unusable_folder);
}

fs::path product_folder()
{
    if (auto data = local_data_folder())
        return *data / "Zelmar";
    return temp_folder() / "Zelmar";
}

std::optional<fs::path> downloads_folder()
{
    auto home = home_folder();
    if (auto dir = xdg_user_dir("XDG_DOWNLOAD_DIR", home))
        return dir;
    if (home)
        return *home / "Downloads";
    return std::nullopt;
}

}  // namespace zelmar::platform
