#include "platform/process_start.h"

#include <signal.h>
#include <spawn.h>

#include "base/unique_fd.h"

extern char** environ;

namespace zelmar::platform {

Status start_process(const std::filesystem::path& executable, const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    if (args.empty())
        args.push_back(const_cast<char*>(executable.c_str()));
    args.push_back(nullptr);

    // The new program must not keep this one's signal mask or dispositions
    // (a thread may block signals that it then never gets).
    posix_spawnattr_t attributes;
    if (int failed = posix_spawnattr_init(&attributes); failed != 0)
        return fail(errno_text(failed));
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    int failed = ::posix_spawn(&pid, executable.c_str(), nullptr, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0)
        return fail(errno_text(failed));
    return ok();
}

}  // namespace zelmar::platform
