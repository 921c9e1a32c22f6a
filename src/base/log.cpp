/*
 * Keeps one process-wide logger pointer, set once by compare-and-swap, and a maximum level; a
 * record must pass both checks before it reaches the logger.
 */
#include "base/log.h"

#include <atomic>

namespace zelmar::log {
namespace {

std::atomic<Logger*> g_logger{nullptr};
// Off by default, so nothing passes until set_max_level raises it.
std::atomic<int> g_max_level{static_cast<int>(LevelFilter::Off)};

}  // namespace

Status install(std::unique_ptr<Logger> logger)
{
    Logger* expected = nullptr;
    // On refusal the unique_ptr still owns the logger and destroys it on return.
    if (!g_logger.compare_exchange_strong(expected, logger.get()))
        return fail("a logger is installed already");
    // The installed logger lives until the process ends.
    logger.release();
    return ok();
}

void set_max_level(LevelFilter filter)
{
    g_max_level.store(static_cast<int>(filter));
}

LevelFilter max_level()
{
    return static_cast<LevelFilter>(g_max_level.load());
}

bool would_log(Level level)
{
    // Off is 0 and every level is at least 1, so Off drops everything.
    return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed) &&
           g_logger.load(std::memory_order_acquire) != nullptr;
}

void write(Level level, std::string_view target, std::string_view message)
{
    if (!would_log(level))
        return;
    Logger* logger = g_logger.load(std::memory_order_acquire);
    if (logger && logger->enabled(level))
        logger->log(Record{level, target, message});
}

}  // namespace zelmar::log
