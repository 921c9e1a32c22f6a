#include "core/file_logger.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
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

void append_escape(std::string& out, std::string_view form, unsigned value)
{
    out += fmt::format("\\{}{:0{}x}", form, value, form == "x" ? 2 : 4);
}

// A record carries text from outside (the service's error details, names,
// addresses). A control character in it could start a line that passes for a
// record of its own, or steer the terminal that shows the echo, so each one is
// written in a visible form: \n, \r and \t, any other as \xHH, and the C1
// controls and the line and paragraph separators, which viewers also take
// for line ends, as \uHHHH. A byte that is no UTF-8 is written as \xHH, so
// that the log stays UTF-8 text.
void append_escaped(std::string& out, std::string_view message)
{
    for (std::size_t at = 0; at < message.size();) {
        const auto byte = static_cast<unsigned char>(message[at]);
        if (byte >= 0x20 && byte < 0x7F) {
            out += static_cast<char>(byte);
            ++at;
            continue;
        }
        if (byte < 0x80) {
            switch (byte) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: append_escape(out, "x", byte); break;
            }
            ++at;
            continue;
        }
        const auto step = text::next_code_point(message, at);
        if (!step.valid) {
            for (std::size_t i = 0; i < step.length; ++i)
                append_escape(out, "x", static_cast<unsigned char>(message[at + i]));
        } else if (step.code_point < 0xA0 || step.code_point == 0x2028 || step.code_point == 0x2029) {
            append_escape(out, "u", static_cast<unsigned>(step.code_point));
        } else {
            out.append(message.substr(at, step.length));
        }
        at += step.length;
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
    std::string line = fmt::format("{} {} ", format_utc_rfc3339(time), padded_level_name(level));
    line.reserve(line.size() + message.size() + 1);
    append_escaped(line, message);
    line += '\n';
    return line;
}

std::unique_ptr<FileLogger> FileLogger::open(fs::path path, Options options)
{
    // Only here are the folders made: a folder removed while the program runs
    // stays removed, and the records then reach standard error only. A folder
    // that cannot be made fails the open below, which says why.
    if (path.has_parent_path())
        (void)create_private_folders(path.parent_path());
    auto file = platform::AppendFile::open(path);
    // Whoever reads standard error learns why the file stays empty: a path
    // that is no regular file (a FIFO, a device) is never written to. A
    // standard error that takes nothing leaves no one to tell.
    if (!file && options.echo_fd >= 0)
        (void)write_all(options.echo_fd,
                        format_log_line(options.clock(), log::Level::Warn,
                                        fmt::format("the log file {} is not used: {}; the log goes to standard "
                                                    "error only",
                                                    path.string(), file.error().text)));
    std::optional<platform::AppendFile> opened;
    if (file)
        opened.emplace(std::move(*file));
    return std::unique_ptr<FileLogger>(new FileLogger(std::move(path), std::move(opened), std::move(options)));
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
        // The echo is a courtesy: the file has the record.
        (void)write_all(m_options.echo_fd, line);

    std::lock_guard lock(m_mutex);
    rotate_if_full();
    if (!m_file) {
        if (auto file = platform::AppendFile::open(m_path))
            m_file.emplace(std::move(*file));
    }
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
