#pragma once

// Print queues that record each raw job and answer as the test scripts.

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/print_queues.h"

namespace zelmar::testing {

class FakePrintQueues final : public platform::PrintQueues {
public:
    struct Job {
        std::string queue;
        std::string document;
        std::string bytes;
    };

    // Queues that exist; a job to another fails as CUPS answers it.
    std::vector<std::string> queues{"Office"};
    // Failures for the next jobs, in order; none left: the job prints.
    std::deque<platform::PrintQueueError> failures;

    std::expected<void, platform::PrintQueueError> print_raw(std::string_view queue, std::string_view document,
                                                             std::span<const std::uint8_t> bytes) override
    {
        std::lock_guard lock(m_mutex);
        if (!failures.empty()) {
            auto failure = failures.front();
            failures.pop_front();
            return std::unexpected(failure);
        }
        if (std::find(queues.begin(), queues.end(), queue) == queues.end())
            return std::unexpected(platform::PrintQueueError{false, "No such file or directory"});
        m_jobs.push_back({std::string(queue), std::string(document),
                          std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())});
        return {};
    }

    std::vector<Job> jobs() const
    {
        std::lock_guard lock(m_mutex);
        return m_jobs;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Job> m_jobs;
};

}  // namespace zelmar::testing
