#include "base/unique_fd.h"

#include <cerrno>
#include <system_error>

#include <unistd.h>

namespace zelmar {

std::string errno_text(int code)
{
    return std::system_category().message(code);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other) {
        reset();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

void UniqueFd::reset()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

Status UniqueFd::close()
{
    // Linux releases the descriptor even when close fails, so it is never
    // retried, and an interrupted close has closed it all the same.
    const int fd = std::exchange(m_fd, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
        return fail(errno_text(errno));
    return ok();
}

}  // namespace zelmar
