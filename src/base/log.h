#pragma once

// The process-wide logging facade. One logger object is installed once per
// process; every module writes records through it with a target (a module path
// under "zelmar_desktop") and a message. Until a logger is installed, and for
// levels above the maximum, records are dropped before anything is formatted.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/result.h"

namespace zelmar::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The most verbose level that is let through; Off lets nothing through.
enum class LevelFilter : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
};

class Logger {
public:
    virtual ~Logger() = default;
    virtual bool enabled(Level level) const = 0;
    // May be called from any thread at once.
    virtual void log(const Record& record) = 0;
    virtual void flush() = 0;
};

// Installs the process's logger; a second installation is refused and the
// offered logger is destroyed.
Status install(std::unique_ptr<Logger> logger);
void set_max_level(LevelFilter filter);
LevelFilter max_level();
bool would_log(Level level);

// Writes one record; never fails for the caller.
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void record(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    if (!would_log(level))
        return;
    write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    record(Level::Error, target, format, std::forward<Args>(args)...);
}

template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    record(Level::Warn, target, format, std::forward<Args>(args)...);
}

template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    record(Level::Info, target, format, std::forward<Args>(args)...);
}

template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    record(Level::Debug, target, format, std::forward<Args>(args)...);
}

}  // namespace zelmar::log
