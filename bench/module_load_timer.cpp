// Preloaded into zelmar-desktop by the start-up benchmark (LD_PRELOAD): it
// notes, on the monotonic clock that the benchmark times the start with, when
// the launcher makes the program module's memory file, when it asks the
// loader for the module and when the loader is done, one line each
// ("memfd NS", "dlopen NS", "loaded NS") in the file that
// ZELMAR_BENCH_LOAD_TIMES names. Only the first of each is noted. It takes
// itself out of the environment at once, so that the processes the program
// starts (the web engine's) run without it.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

char times_file[4096];
bool made_memfd = false;
bool timed_load = false;

long long now_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void note(const char* what, long long at)
{
    if (!times_file[0])
        return;
    int fd = open(times_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    char line[64];
    int length = std::snprintf(line, sizeof line, "%s %lld\n", what, at);
    (void)!write(fd, line, static_cast<std::size_t>(length));
    close(fd);
}

__attribute__((constructor)) void take_out_of_environment()
{
    if (const char* file = std::getenv("ZELMAR_BENCH_LOAD_TIMES"))
        std::snprintf(times_file, sizeof times_file, "%s", file);
    unsetenv("ZELMAR_BENCH_LOAD_TIMES");
    unsetenv("LD_PRELOAD");
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int memfd_create(const char* name, unsigned flags)
{
    static auto* const real = reinterpret_cast<int (*)(const char*, unsigned)>(dlsym(RTLD_NEXT, "memfd_create"));
    if (!made_memfd) {
        made_memfd = true;
        note("memfd", now_ns());
    }
    return real(name, flags);
}

__attribute__((visibility("default"))) void* dlopen(const char* file, int mode)
{
    static auto* const real = reinterpret_cast<void* (*)(const char*, int)>(dlsym(RTLD_NEXT, "dlopen"));
    if (!made_memfd || timed_load)
        return real(file, mode);
    timed_load = true;
    note("dlopen", now_ns());
    void* handle = real(file, mode);
    note("loaded", now_ns());
    return handle;
}

}
