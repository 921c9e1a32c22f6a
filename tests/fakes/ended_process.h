#pragma once

// The id of a process that has ended and been reaped, so that no process
// runs under it for now: for files named after a process that is gone.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zelmar::testing {

inline long ended_process_id()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

}  // namespace zelmar::testing
