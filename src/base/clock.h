#pragma once

// The one kind of clock and sleeper that every waiting part of the program
// takes: retry schedules, the hourly pairing check, the long polls' back-off,
// the print-job waits, the update loop. The program uses real_clock(); tests
// hand in a clock of their own (tests/fakes/manual_clock.h) and move time
// instead of sleeping.

#include <chrono>
#include <stop_token>

namespace zelmar {

class Clock {
public:
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;

    // Monotonic time: for waits, periods and deadlines. Never goes back.
    virtual std::chrono::steady_clock::time_point now() const = 0;

    // The wall clock: for what is kept across runs or compared with dates (the
    // update check's "within the last day"). It can jump either way.
    virtual std::chrono::system_clock::time_point wall_now() const = 0;

    // Blocks the calling thread for the duration, or until stop is requested
    // (before or during the sleep). True when the whole duration passed,
    // false when the sleep was cut short. A duration of zero or less returns
    // at once. Safe to call from several threads at once.
    //
    // A sleep that a repeated event must cut short (a registration change)
    // takes a fresh std::stop_source for each sleep and requests its stop.
    virtual bool sleep_for(Duration duration, std::stop_token stop = {}) = 0;
};

// The system's clocks; its sleeps wait on a condition, so a stop ends them at
// once. One object for the whole process, usable until its very end.
Clock& real_clock();

}  // namespace zelmar
