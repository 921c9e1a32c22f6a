#pragma once

// The program's one log: "zelmar.log", one line per record of the levels
// error, warn and info, each line also echoed to standard error. Before a
// write that finds the file past 1 MiB the generations move down (".1" to
// ".2", the live file to ".1") and a fresh file is started, so at most three
// exist. The logger never reports a failure of its own: a line that cannot be
// written is simply missing from the file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "platform/append_file.h"

namespace zelmar {

// The live file is rotated before a write that finds it larger than this.
inline constexpr std::uintmax_t log_rotation_size = 1024 * 1024;

// "logs/zelmar.log" in the product folder when the local data folder is
// known, else "zelmar.log" directly in the temporary folder. Worked out afresh
// at every call; nothing is created. The tray relies on it being the very
// path that the installed logger writes to.
std::filesystem::path log_file_path();

// `path` followed by "." and n: "zelmar.log" gives "zelmar.log.1" for 1.
std::filesystem::path rotated_log_path(const std::filesystem::path& path, int n);

enum class StderrEcho : bool { Off, On };

// One line of the file: the UTC time as "2025-03-07T09:04:05Z", the level
// padded to five characters, the message, each separated by one space, and a
// line feed. The message is written as it is but for its control characters
// (and bytes that are no UTF-8), which are escaped ("\n", "\x1b", "\u2028"),
// so that whatever it holds, one record is one line.
std::string format_log_line(std::chrono::system_clock::time_point time, log::Level level,
                            std::string_view message);

class FileLogger final : public log::Logger {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    struct Options {
        // Where each line is echoed as well; -1 for nowhere. Not closed here.
        int echo_fd = -1;
        Clock clock = [] { return std::chrono::system_clock::now(); };
    };

    // Creates the file's missing folders and opens it for appending; when that
    // fails (a path that is no regular file included), the echo says so, and
    // the logger still works and tries to open the file at each record.
    static std::unique_ptr<FileLogger> open(std::filesystem::path path, Options options);

    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    // True for error, warn and info; the target does not matter.
    bool enabled(log::Level level) const override;
    // Any thread. The line is built and echoed outside the lock; the size
    // test, the rotation, the reopening and the write happen under it, so
    // every line reaches the file whole.
    void log(const log::Record& record) override;
    // Lines are written unbuffered, so there is never anything pending.
    void flush() override;

private:
    FileLogger(std::filesystem::path path, std::optional<platform::AppendFile> file, Options options);
    void rotate_if_full();

    const std::filesystem::path m_path;
    const Options m_options;
    std::mutex m_mutex;
    std::optional<platform::AppendFile> m_file;  // guarded by m_mutex; none while not open
};

// Installs a FileLogger for `path` as the process's logger and lets error,
// warn and info through. A second call changes nothing: the first logger,
// its file and the maximum level stay as they are. The installed logger (it
// lives until the process ends), or none when one was installed before.
log::Logger* init_file_logger(std::filesystem::path path, StderrEcho echo);

}  // namespace zelmar
