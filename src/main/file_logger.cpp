#include "main/file_logger.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/time_format.h"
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
    return fmt::format("{} {} {}\n", format_utc_rfc3339(time), padded_level_name(level), message);
}

std::unique_ptr<FileLogger> FileLogger::open(fs::path path, Options options)
{
    // Only here are the folders made: a folder removed while the program runs
    // stays removed, and the records then reach standard error only.
    if (path.has_parent_path())
        (void)create_private_folders(path.parent_path());
    auto file = platform::AppendFile::open(path);
    return std::unique_ptr<FileLogger>(new FileLogger(std::move(path), std::move(file), std::move(options)));
}

FileLogger::FileLogger(fs::path path, std::optional<platform::AppendFile> file, Options options)
    : m_path(std::move(path)), m_options(std::move(options)), m_file(std::move(file))
{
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
        (void)write_all(m_options.echo_fd, line);

    std::lock_guard lock(m_mutex);
    rotate_if_full();
    if (!m_file)
        m_file = platform::AppendFile::open(m_path);
    if (m_file)
        m_file->write_all(line);
}

// The size is asked of the open file before every write rather than counted,
// so that what a second process appends counts as well.
void FileLogger::rotate_if_full()
{
    if (!m_file)
        return;
    auto size = m_file->size();
    if (!size || *size <= log_rotation_size)
        return;
    m_file.reset();
    // Each step runs whatever the one before it did: a missing ".1" or ".2"
    // is the usual case for the first rotations.
    fs::path first = rotated_log_path(m_path, 1);
    fs::path second = rotated_log_path(m_path, 2);
    std::error_code ignored;
    fs::remove(second, ignored);
    fs::rename(first, second, ignored);
    fs::rename(m_path, first, ignored);
}

void FileLogger::flush()
{
    std::lock_guard lock(m_mutex);
}

log::Logger* init_file_logger(fs::path path, StderrEcho echo)
{
    FileLogger::Options options;
    options.echo_fd = echo == StderrEcho::On ? STDERR_FILENO : -1;
    auto logger = FileLogger::open(std::move(path), std::move(options));
    log::Logger* installed = logger.get();
    if (!log::install(std::move(logger)))
        return nullptr;
    log::set_max_level(log::LevelFilter::Info);
    return installed;
}

}  // namespace zelmar
