// Preloaded (LD_PRELOAD) into zelmar-desktop or into the minimal WebKitGTK
// program, it ends the process with 0 where the program calls gtk_init_check
// or gtk_init, so that a timer of the whole process measures the start up to
// the display's opening: the launcher, the program module's copy and load,
// and what runs before (against the bare program's loading of its libraries).
// Each start in a home of its own, in pairs, for example:
//   export HOME=$(mktemp -d) XDG_RUNTIME_DIR=$(mktemp -d) ZELMAR_SITE_URL=http://127.0.0.1:9/
//   xvfb-run -a dbus-run-session -- sh -c 'for i in $(seq 20); do
//     LD_PRELOAD=$PWD/build/bench/bench/libexit_at_gtk_init.so /usr/bin/time -f "zelmar %e s" build/bench/src/zelmar-desktop
//     LD_PRELOAD=$PWD/build/bench/bench/libexit_at_gtk_init.so /usr/bin/time -f "minimal %e s" \
//         build/bench/bench/startup_minimal_webkit x; done'

#include <unistd.h>

extern "C" {

__attribute__((visibility("default"))) int gtk_init_check(int*, char***)
{
    ::_exit(0);
}

__attribute__((visibility("default"))) void gtk_init(int*, char***)
{
    ::_exit(0);
}
}
