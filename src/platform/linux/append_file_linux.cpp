#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"

namespace zelmar::platform {

std::optional<AppendFile> AppendFile::open(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::nullopt;
    return AppendFile(UniqueFd(fd));
}

std::optional<std::uintmax_t> AppendFile::size() const
{
    struct stat st {};
    if (::fstat(m_fd.get(), &st) != 0)
        return std::nullopt;
    return static_cast<std::uintmax_t>(st.st_size);
}

bool AppendFile::write_all(std::string_view bytes)
{
    return zelmar::write_all(m_fd.get(), bytes).has_value();
}

}  // namespace zelmar::platform
