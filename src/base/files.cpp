#include "base/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.h"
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

// Flushes the folder of `file` after a change of its names there. The change
// is what every reader sees already: only a power cut soon after could still
// undo it, which is worth a record but not an error that would make the
// caller think it failed.
Status flush_folder_after(const fs::path& file, std::string_view change)
{
    if (auto flushed = sync_folder(folder_of(file)); !flushed)
        log::warn("zelmar_desktop", "{} was {}, but its folder was not flushed to disk: {}", file.string(), change,
                  flushed.error().text);
    return ok();
}

// The rest of a write through a temporary file that this call made: fill,
// flush, rename, then flush the folder. When a step up to the rename fails,
// the temporary file goes with it.
Status finish_through(UniqueFd& fd, const fs::path& temp, const fs::path& file, std::string_view bytes)
{
    if (auto written = fill_and_rename(fd, temp, file, bytes); !written) {
        ::unlink(temp.c_str());
        return written;
    }
    return flush_folder_after(file, "written");
}

std::atomic<unsigned> g_temp_counter{0};

// The temporary sibling of write_whole_file_atomically: "<name>.<pid>-<n>.tmp".
std::string temporary_name(const std::string& name, long pid, unsigned n)
{
    return fmt::format("{}.{}-{}.tmp", name, pid, n);
}

// The process id in a name of that pattern for `name`, or none when the name
// is not of it.
std::optional<long> temporary_owner(std::string_view entry, std::string_view name)
{
    auto digits = [](std::string_view& text) {
        std::size_t n = 0;
        while (n < text.size() && n < 18 && text[n] >= '0' && text[n] <= '9')
            ++n;
        auto run = text.substr(0, n);
        text.remove_prefix(n);
        return run;
    };
    if (!entry.starts_with(name) || entry.size() <= name.size() || entry[name.size()] != '.')
        return std::nullopt;
    entry.remove_prefix(name.size() + 1);
    const auto pid = digits(entry);
    if (pid.empty() || !entry.starts_with('-'))
        return std::nullopt;
    entry.remove_prefix(1);
    if (digits(entry).empty() || entry != ".tmp")
        return std::nullopt;
    long value = 0;
    for (char c : pid)
        value = value * 10 + (c - '0');
    return value;
}

// The temporary file of write_whole_file_atomically is locked for as long as
// it is written, so that a clean-up in another process, in another PID
// namespace (a container) or on another host sharing the folder, tells it from
// one that a killed writer left: a process id in the name would say nothing
// there. flock rather than a lock of the process: it belongs to the open file,
// so it holds against another open of the file in the same process too.
//
// The lock is taken on a second, read-only open of the file, which stays open
// until the rename has taken the temporary name away: its close after the
// rename tells no watcher of the folder that the file was written again, as a
// writable one would. Taken without waiting: a clean-up that holds it is
// about to remove the file. None when the file must be given up for another
// (a clean-up had it or has removed it). Where the file system takes no such
// lock (NFS takes none on a read-only file), no clean-up can take one either
// and every such file is kept: the write goes on unlocked.
Result<std::optional<UniqueFd>> lock_while_written(const fs::path& temp)
{
    UniqueFd holder(::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!holder)
        return errno == ENOENT ? Result<std::optional<UniqueFd>>(std::nullopt) : os_error(errno);
    while (::flock(holder.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return std::nullopt;
        if (errno != EINTR)
            return std::optional<UniqueFd>(std::move(holder));
    }
    // A clean-up may have taken it between the create and the lock, and
    // removed it.
    struct stat info {};
    if (::fstat(holder.get(), &info) == 0 && info.st_nlink == 0)
        return std::nullopt;
    return std::optional<UniqueFd>(std::move(holder));
}

// Whether the temporary file at `path` is one that no writer holds, checked
// and answered while this holds its lock, so that no writer can take it
// before the file is removed. None for anything but a regular file (a link is
// never followed), for a file that cannot be opened, and for one whose lock
// is held or cannot be had.
std::optional<UniqueFd> unheld_temporary(const fs::path& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!fd || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
        return std::nullopt;
    // Exclusive, as the writer's: where a read-only open gets no such lock,
    // nothing is removed, as nothing is locked by its writer either.
    int locked;
    while ((locked = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0)
        return std::nullopt;
    // Still the file that was opened, not another put at its name since.
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
        return std::nullopt;
    return fd;
}

constexpr int highest_number = 999;

// The first `limit` bytes of the text, less a UTF-8 character cut in two.
std::string_view utf8_prefix(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    std::size_t end = limit;
    // Continuation bytes (10xxxxxx) belong to the character before them.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

}  // namespace

bool is_plain_file_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Result<fs::path> through_links(const fs::path& path)
{
    // As many as the system itself follows before it gives up.
    constexpr int most_links = 40;
    fs::path at = path;
    for (int followed = 0; followed <= most_links; ++followed) {
        struct stat info {};
        if (::lstat(at.c_str(), &info) != 0)
            return errno == ENOENT ? Result<fs::path>(at) : os_error(errno);
        if (!S_ISLNK(info.st_mode))
            return at;
        char target[PATH_MAX];
        const ssize_t length = ::readlink(at.c_str(), target, sizeof target);
        if (length < 0)
            return os_error(errno);
        if (static_cast<std::size_t>(length) == sizeof target)
            return os_error(ENAMETOOLONG);
        const std::string_view text(target, static_cast<std::size_t>(length));
        at = text.starts_with('/') ? fs::path(text) : folder_of(at) / text;
    }
    return os_error(ELOOP);
}

Status create_private_folders(const fs::path& folder)
{
    fs::path made;
    for (const auto& part : folder) {
        made /= part;
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
            return os_error(errno);
    }
    // A link in place of the folder is followed: users move a data folder to
    // another disk by leaving a link behind, and a link in their own folders
    // is theirs. The files made inside are still never made through a link.
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        return os_error(errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return os_error(errno);
    if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
        return os_error(errno);
    return ok();
}

Status make_private_file(const fs::path& file)
{
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return os_error(errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return os_error(errno);
    if (!S_ISREG(info.st_mode))
        return fail("not a regular file");
    if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0)
        return os_error(errno);
    return fd.close();
}

std::string shortened_file_name(std::string_view name, std::size_t limit)
{
    if (name.size() <= limit)
        return std::string(name);
    const auto dot = name.rfind('.');
    const std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    if (dot == 0 || extension.size() >= limit)
        return std::string(utf8_prefix(name, limit));
    return std::string(utf8_prefix(name.substr(0, dot), limit - extension.size())) + std::string(extension);
}

Result<CreatedFile> create_unique_file(const fs::path& folder, std::string_view name, unsigned mode,
                                       std::size_t longest)
{
    if (!is_plain_file_name(name))
        return fail("not a plain file name");

    // Every candidate is made relative to the folder opened once, so they all
    // land in the same folder even if its path is moved meanwhile.
    UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory)
        return os_error(errno);

    const auto dot = name.rfind('.');
    const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
    const std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot);

    for (int n = 0; n <= highest_number; ++n) {
        std::string candidate = shortened_file_name(name, longest);
        if (n > 0) {
            const std::string ending = fmt::format(" ({}){}", n, extension);
            candidate = ending.size() < longest ? std::string(utf8_prefix(stem, longest - ending.size())) + ending
                                                : shortened_file_name(fmt::format("{}{}", stem, ending), longest);
        }
        int fd;
        do {
            // O_EXCL also refuses a symbolic link at the name, dangling or not.
            fd = ::openat(directory.get(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                          static_cast<mode_t>(mode));
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0)
            return CreatedFile{folder / candidate, UniqueFd(fd)};
        if (errno != EEXIST)
            return os_error(errno);
    }
    return fail("too many files with that name");
}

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
    return read_file_up_to(file, std::string::npos);
}

Result<std::string> read_file_up_to(const fs::path& file, std::size_t most)
{
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never
    // come; with it, the open returns at once and the check below refuses it.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0)
        return os_error(errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return os_error(errno);
    if (S_ISDIR(info.st_mode))
        return os_error(EISDIR);
    if (!S_ISREG(info.st_mode))
        return fail("not a regular file");
    const auto too_large = [&] { return fail(fmt::format("larger than {} bytes", most)); };
    if (static_cast<std::uintmax_t>(info.st_size) > most)
        return too_large();
    // Reading straight into a buffer of the file's size spares the copies and
    // page faults of growing it piece by piece (several times faster for a
    // file of megabytes); the loop still reads to the end, whatever the size.
    std::string bytes;
    if (info.st_size > 0)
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
        // The file may have grown since it was measured.
        if (done > most)
            return too_large();
    }
}

Status write_whole_file_atomically(const fs::path& file, std::string_view bytes, unsigned mode)
{
    const fs::path folder = folder_of(file);
    fs::path temp;
    UniqueFd fd;
    UniqueFd holder;
    // The name holds the process id, so no other running process picks it; a
    // file left by a crashed process whose id came back is stepped over.
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        temp = folder / temporary_name(file.filename().native(), ::getpid(), g_temp_counter.fetch_add(1));
        UniqueFd made(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)));
        if (!made) {
            if (errno != EEXIST)
                return os_error(errno);
            continue;
        }
        auto held = lock_while_written(temp);
        if (held && *held) {
            fd = std::move(made);
            holder = std::move(**held);
            continue;
        }
        // No other writer makes a file of this name.
        ::unlink(temp.c_str());
        if (!held)
            return std::unexpected(std::move(held).error());
    }
    if (!fd)
        return os_error(EEXIST);
    return finish_through(fd, temp, file, bytes);
}

Status write_whole_file_through(const fs::path& temp, const fs::path& file, std::string_view bytes, unsigned mode)
{
    // Whatever is at the name goes first (a file left by a failed write, a
    // link someone put there), and the new file is made afresh: never written
    // through a link, nor into a file that someone else made.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT)
        return os_error(errno);
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (fd.get() < 0)
        return os_error(errno);
    // The umask may have narrowed the mode; it is to be exactly `mode`.
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
        ::unlink(temp.c_str());
        return os_error(errno);
    }
    return finish_through(fd, temp, file, bytes);
}

Status remove_file_durably(const fs::path& file)
{
    if (::unlink(file.c_str()) != 0)
        return errno == ENOENT ? ok() : os_error(errno);
    return flush_folder_after(file, "removed");
}

Status rename_durably(const fs::path& from, const fs::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        // A file system that cannot rename without replacing (NFS) can still
        // link a file under a new name only where none is, then drop the old.
        if (errno != EINVAL)
            return os_error(errno);
        if (::link(from.c_str(), to.c_str()) != 0)
            return os_error(errno);
        if (::unlink(from.c_str()) != 0) {
            const int error = errno;
            ::unlink(to.c_str());
            return os_error(error);
        }
    }
    return flush_folder_after(to, "renamed");
}

std::size_t remove_stale_temporaries(const fs::path& file)
{
    const std::string name = file.filename().native();
    if (name.empty())
        return 0;
    std::error_code error;
    fs::directory_iterator entries(folder_of(file), error);
    std::size_t removed = 0;
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        // This process's own are writes under way: one that failed took its
        // file with it.
        const auto owner = temporary_owner(entries->path().filename().native(), name);
        if (!owner || *owner == ::getpid())
            continue;
        // Never a link (its target is no leftover of ours), nor a folder.
        const auto unheld = unheld_temporary(entries->path());
        if (unheld && ::unlink(entries->path().c_str()) == 0)
            ++removed;
    }
    return removed;
}

}  // namespace zelmar
