#pragma once

// A FIFO where a program expects a file, and a way to run a read of it that
// fails the test rather than hanging it when the read waits for a writer.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <type_traits>

namespace zelmar::testing {

inline bool make_fifo(const std::filesystem::path& path)
{
    return ::mkfifo(path.c_str(), 0600) == 0;
}

// Runs read() aside: its result, or none when it still waits after a few
// seconds; then a writer comes and goes on the FIFO so that the read ends.
template <class F>
std::optional<std::invoke_result_t<F&>> unless_it_waits_on(const std::filesystem::path& fifo, F read)
{
    auto running = std::async(std::launch::async, read);
    if (running.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
        return running.get();
    int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0)
        ::close(writer);
    running.wait();
    return std::nullopt;
}

}  // namespace zelmar::testing
