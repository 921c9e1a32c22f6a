#pragma once

// Whether a value kept outside the process (an entry of the credential store)
// is known yet, and a wait for the read that may tell it.
//
// A part whose value the store keeps is made before the value is read (the
// store may keep a call waiting on an unlock prompt, and the program's start
// must not wait for it): its read is due from the start. A call that needs
// the value waits while a read is due or under way, up to a limit, and goes
// on with "not known yet" past it; when no read is coming (the store answered
// that it is locked, and nothing has changed since), it goes on at once.
// Safe to use from several threads at once.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace zelmar {

class AwaitedAnswer {
public:
    // Known once settle() or an answered read says so; a read is due at first.
    AwaitedAnswer() = default;

    // A read is due: one will be made soon (the store may answer now).
    void expect();
    // A read starts.
    void begin_read();
    // The read ended: `answered`, the value is known from now on.
    void end_read(bool answered);
    // The value is known without a read (a change of its own made it so).
    void settle();

    bool known() const;

    // Waits while the value is not known and a read is due or under way, at
    // most `limit`. Whether it is known.
    bool wait_for(std::chrono::milliseconds limit) const;

    // Waits until the value is known, however long that takes, or `stop`.
    // Whether it is known.
    bool wait_until_known(std::stop_token stop) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable_any m_changed;
    bool m_known = false;
    bool m_due = true;
    int m_reading = 0;
};

}  // namespace zelmar
