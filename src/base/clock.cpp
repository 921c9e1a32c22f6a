#include "base/clock.h"

#include <condition_variable>
#include <mutex>

namespace zelmar {

namespace {

class RealClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }

    bool sleep_for(Duration duration, std::stop_token stop) override
    {
        if (stop.stop_requested())
            return false;
        if (duration <= Duration::zero())
            return true;
        // Each sleep waits on a condition of its own, so sleepers on several
        // threads never wake one another.
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        woken.wait_for(lock, stop, duration, [] { return false; });
        return !stop.stop_requested();
    }
};

}  // namespace

Clock& real_clock()
{
    // Never destroyed: the workstation's threads run until the process ends
    // and may still read the clock while static objects are torn down at exit.
    static RealClock* const clock = new RealClock;
    return *clock;
}

}  // namespace zelmar
