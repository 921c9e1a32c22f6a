#pragma once

// A logger that keeps every record, for tests that check what the code under
// test logs. The facade takes one logger per process, so a test binary shares
// one RecordingLogger: recording_logger() installs it on first use (and lets
// every level through); tests look only at the records they caused.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <string>
#include <vector>

#include "base/log.h"

namespace zelmar::testing {

struct LoggedRecord {
    log::Level level;
    std::string target;
    std::string message;
    bool operator==(const LoggedRecord&) const = default;
};

class RecordingLogger final : public log::Logger {
public:
    bool enabled(log::Level) const override { return true; }
    void log(const log::Record& record) override
    {
        std::lock_guard lock(m_mutex);
        m_records.push_back({record.level, std::string(record.target), std::string(record.message)});
        m_changed.notify_all();
    }
    void flush() override {}

    std::vector<LoggedRecord> records() const
    {
        std::lock_guard lock(m_mutex);
        return m_records;
    }
    // The records logged since the last call, and forgets them.
    std::vector<LoggedRecord> take()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_records, {});
    }

    // Waits until a record with this message is among those since the last
    // take() (code on another thread logs it); false on time-out.
    bool wait_for(std::string_view message, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            return std::any_of(m_records.begin(), m_records.end(),
                               [&](const LoggedRecord& record) { return record.message == message; });
        });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<LoggedRecord> m_records;
};

// The process's recording logger, installed on the first call. Aborts the
// test binary when another logger was installed first.
inline RecordingLogger& recording_logger()
{
    static RecordingLogger* logger = [] {
        auto owned = std::make_unique<RecordingLogger>();
        RecordingLogger* raw = owned.get();
        if (!log::install(std::move(owned)))
            std::abort();
        log::set_max_level(log::LevelFilter::Trace);
        return raw;
    }();
    return *logger;
}

// The messages logged under target since the last take, in order; the
// records of other targets are dropped with them.
inline std::vector<std::string> take_messages(std::string_view target)
{
    std::vector<std::string> out;
    for (auto& record : recording_logger().take())
        if (record.target == target)
            out.push_back(record.message);
    return out;
}

}  // namespace zelmar::testing
