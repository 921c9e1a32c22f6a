#include "platform/append_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"

namespace zelmar::platform {

Result<AppendFile> AppendFile::open(const std::filesystem::path& path)
{
    // O_NONBLOCK makes the open of a FIFO or a device return at once, so the
    // check below can refuse it.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        const int code = errno;
        // ENXIO: a FIFO that nobody reads, or a device without its driver.
        struct stat st {};
        if (code == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return fail("not a regular file");
        return fail(errno_text(code));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return fail(errno_text(errno));
    if (!S_ISREG(st.st_mode))
        return fail("not a regular file");
    if (::fcntl(fd.get(), F_SETFL, O_APPEND) != 0)
        return fail(errno_text(errno));
    return AppendFile(std::move(fd));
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
