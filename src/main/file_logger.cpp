#include "main/file_logger.h"

#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/folders.h"

namespace zelmar {
namespace {

namespace fs = std::filesystem;

std::string_view padded_level_name(log::Level level)
{
    switch (level) {
    case log::Level::Error: return "ERROR";
    case log::Level::Warn: return "WARN ";
    case log::Level::Info: return "INFO ";
    case log::Level::Debug: return "DEBUG";
    case log::Level::Trace: return "TRACE";
    }
    return "?????";
}

// Appending only, so that every write lands at the current end even while a
// second start of the program writes to the same file. The log may hold names
// of patients, so it is readable by this user alone.
int open_for_append(const fs::path& path)
{
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// Writes every byte, in as many writes as the system needs; gives up silently
// at the first error.
void write_whole(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

fs::path log_file_path()
{
    if (platform::local_data_folder())
        return platform::product_folder() / "logs" / "zelmar.log";
    return platform::temp_folder() / "zelmar.log";
}

fs::path rotated_log_path(const fs::path& path, int n)
{
    return fs::path(fmt::format("{}.{}", path.native(), n));
}

std::string format_log_line(std::chrono::system_clock::time_point time, log::Level level,
                            std::string_view message)
{
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z {} {}\n", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, padded_level_name(level), message);
}

std::unique_ptr<FileLogger> FileLogger::open(fs::path path, Options options)
{
    // Only here are the folders made: a folder removed while the program runs
    // stays removed, and the records then reach standard error only.
    if (path.has_parent_path()) {
        std::error_code ignored;
        fs::create_directories(path.parent_path(), ignored);
    }
    int fd = open_for_append(path);
    return std::unique_ptr<FileLogger>(new FileLogger(std::move(path), fd, std::move(options)));
}

FileLogger::FileLogger(fs::path path, int fd, Options options)
    : m_path(std::move(path)), m_options(std::move(options)), m_fd(fd)
{
}

FileLogger::~FileLogger()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool FileLogger::enabled(log::Level level) const
{
    return level == log::Level::Error || level == log::Level::Warn || level == log::Level::Info;
}

void FileLogger::log(const log::Record& record)
{
    if (!enabled(record.level))
        return;
    std::string line = format_log_line(m_options.clock(), record.level, record.message);
    if (m_options.echo_fd >= 0)
        write_whole(m_options.echo_fd, line);

    std::lock_guard lock(m_mutex);
    rotate_if_full();
    if (m_fd < 0)
        m_fd = open_for_append(m_path);
    if (m_fd >= 0)
        write_whole(m_fd, line);
}

// The size is asked of the open file before every write rather than counted,
// so that what a second process appends counts as well.
void FileLogger::rotate_if_full()
{
    struct stat st {};
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0 || static_cast<std::uintmax_t>(st.st_size) <= log_rotation_size)
        return;
    ::close(m_fd);
    m_fd = -1;
    // Each step runs whatever the one before it did: a missing ".1" or ".2"
    // is the usual case for the first rotations.
    fs::path first = rotated_log_path(m_path, 1);
    fs::path second = rotated_log_path(m_path, 2);
    ::unlink(second.c_str());
    ::rename(first.c_str(), second.c_str());
    ::rename(m_path.c_str(), first.c_str());
}

void FileLogger::flush()
{
    std::lock_guard lock(m_mutex);
}

void init_file_logger(fs::path path, StderrEcho echo)
{
    FileLogger::Options options;
    options.echo_fd = echo == StderrEcho::On ? STDERR_FILENO : -1;
    if (log::install(FileLogger::open(std::move(path), std::move(options))))
        log::set_max_level(log::LevelFilter::Info);
}

}  // namespace zelmar
