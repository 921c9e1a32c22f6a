#pragma once

// An open file descriptor that is closed when it is dropped, and the system's
// text for an errno value.

#include <string>
#include <utility>

#include "base/result.h"

namespace zelmar {

// The operating system's description of an errno value ("No such file or
// directory").
std::string errno_text(int code);

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }

    // Closes now, ignoring the outcome.
    void reset();
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(m_fd, -1); }
    // Closes now, so that a failure the file system reports only at close (a
    // lost write on a network share, a full disk) is seen.
    Status close();

private:
    int m_fd = -1;
};

}  // namespace zelmar
