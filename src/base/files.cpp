#include "base/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/unique_fd.h"

namespace zelmar {
namespace {

namespace fs = std::filesystem;

std::unexpected<Error> os_error(int code)
{
    return fail(errno_text(code));
}

Status sync_folder(const fs::path& folder)
{
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        return os_error(errno);
    // Some file systems cannot flush a folder; the rename is then as safe as
    // they make it.
    if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP)
        return os_error(errno);
    return fd.close();
}

// Writes the open temporary file, flushes it to disk and renames it over `file`.
Status fill_and_rename(UniqueFd& fd, const fs::path& temp, const fs::path& file, std::string_view bytes)
{
    TRY_STATUS(write_all(fd.get(), bytes));
    if (::fsync(fd.get()) != 0)
        return os_error(errno);
    TRY_STATUS(fd.close());
    if (::rename(temp.c_str(), file.c_str()) != 0)
        return os_error(errno);
    return ok();
}

fs::path folder_of(const fs::path& file)
{
    return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

std::atomic<unsigned> g_temp_counter{0};

}  // namespace

Result<std::size_t> write_some(int fd, std::string_view bytes)
{
    for (;;) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written >= 0)
            return static_cast<std::size_t>(written);
        if (errno != EINTR)
            return os_error(errno);
    }
}

Status write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const std::size_t written = TRY(write_some(fd, bytes));
        if (written == 0)
            return fail("nothing was written");
        bytes.remove_prefix(written);
    }
    return ok();
}

Result<std::string> read_whole_file(const fs::path& file)
{
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return os_error(errno);
    // Reading straight into a buffer of the file's size spares the copies and
    // page faults of growing it piece by piece (several times faster for a
    // file of megabytes); the loop still reads to the end, whatever the size.
    struct stat info {};
    std::string bytes;
    if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size())
            bytes.resize(std::max<std::size_t>(2 * bytes.size(), 16384));
        const ssize_t got = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return os_error(errno);
        }
        if (got == 0) {
            bytes.resize(done);
            return bytes;
        }
        done += static_cast<std::size_t>(got);
    }
}

Status write_whole_file_atomically(const fs::path& file, std::string_view bytes, unsigned mode)
{
    const fs::path folder = folder_of(file);
    fs::path temp;
    int raw_fd = -1;
    // The name holds the process id, so no other running process picks it; a
    // file left by a crashed process whose id came back is stepped over.
    for (int attempt = 0; attempt < 100 && raw_fd < 0; ++attempt) {
        temp = folder / fmt::format("{}.{}-{}.tmp", file.filename().native(), ::getpid(),
                                    g_temp_counter.fetch_add(1));
        raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
        if (raw_fd < 0 && errno != EEXIST)
            return os_error(errno);
    }
    if (raw_fd < 0)
        return os_error(EEXIST);

    UniqueFd fd(raw_fd);
    auto written = fill_and_rename(fd, temp, file, bytes);
    if (!written) {
        ::unlink(temp.c_str());
        return written;
    }
    return sync_folder(folder);
}

Status write_whole_file_through(const fs::path& temp, const fs::path& file, std::string_view bytes, unsigned mode)
{
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (fd.get() < 0)
        return os_error(errno);
    // O_CREAT leaves the mode of a file that exists as it was.
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0)
        return os_error(errno);
    TRY_STATUS(fill_and_rename(fd, temp, file, bytes));
    return sync_folder(folder_of(file));
}

}  // namespace zelmar
