// Preloaded into both programs by the start-up benchmark (LD_PRELOAD): it
// notes, on the monotonic clock that the benchmark times the start with, when
// each step of a start first happens, one line each ("STEP NS") in the file
// that ZELMAR_BENCH_TIMELINE names:
//   memfd, dlopen, loaded   the launcher makes the program module's memory
//                           file, asks the loader for it, the loader is done
//   gtk-init, gtk-init-done gtk_init_check (or gtk_init) called and returned
//   web-context             the web context made (the real program's own)
//   content-manager         the first view's user content made
//   window-shown            the first top-level window shown
//   rule-lookup, rule-looked-up   the top-frame rule asked of the engine's
//                           store, and its answer (the rule, or none kept)
//   rule-compile, rule-compiled   the rule handed to the engine to compile,
//                           and the compiled rule handed back
//   first-load              the first address handed to a view
//   page-served             the first built-in page handed to the engine
//                           (the start page, on the program's own scheme)
//   started-N, committed-N, finished-N   the N-th load of the first view
//                           (1: the start page, 2: the site)
// It takes itself out of the environment at once, so that the processes the
// program starts (the web engine's) run without it. It links no GTK: the
// launcher runs without, and the GObject calls it makes are looked up once
// the program has loaded them.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

char timeline_file[4096];

long long now_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void note(const char* what)
{
    const long long at = now_ns();
    if (!timeline_file[0])
        return;
    int fd = open(timeline_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    char line[96];
    int length = std::snprintf(line, sizeof line, "%s %lld\n", what, at);
    (void)!write(fd, line, static_cast<std::size_t>(length));
    close(fd);
}

// Notes a step the first time only.
struct Once {
    const char* what;
    bool done = false;
    void operator()()
    {
        if (!done) {
            done = true;
            note(what);
        }
    }
};

void* real_dlopen(const char* file, int mode)
{
    static auto* const call = reinterpret_cast<void* (*)(const char*, int)>(dlsym(RTLD_NEXT, "dlopen"));
    return call(file, mode);
}

// The function `name` of `library`. The program module loads GTK and WebKit
// for itself alone (out of the global scope), where the preload's own
// lookups do not reach: there the library, loaded already, is asked.
void* function_of(const char* library, const char* name)
{
    if (void* found = dlsym(RTLD_NEXT, name))
        return found;
    void* handle = real_dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
    return handle ? dlsym(handle, name) : nullptr;
}

constexpr const char* gtk_library = "libgtk-3.so.0";
constexpr const char* webkit_library = "libwebkit2gtk-4.1.so.0";
constexpr const char* gobject_library = "libgobject-2.0.so.0";

template <class F>
F real(const char* library, const char* name)
{
    return reinterpret_cast<F>(function_of(library, name));
}

__attribute__((constructor)) void take_out_of_environment()
{
    if (const char* file = std::getenv("ZELMAR_BENCH_TIMELINE"))
        std::snprintf(timeline_file, sizeof timeline_file, "%s", file);
    unsetenv("ZELMAR_BENCH_TIMELINE");
    unsetenv("LD_PRELOAD");
}

bool made_memfd = false;
bool timed_load = false;
Once gtk_init_called{"gtk-init"}, gtk_init_done{"gtk-init-done"}, web_context{"web-context"},
    content_manager{"content-manager"}, window_shown{"window-shown"}, rule_lookup{"rule-lookup"},
    rule_looked_up{"rule-looked-up"}, rule_compile{"rule-compile"}, rule_compiled{"rule-compiled"},
    first_load{"first-load"}, page_served{"page-served"};

// --- the first view's loads, followed from its first load on

void* followed_view = nullptr;
int loads_started = 0;

void on_load_changed(void*, int event, void*)
{
    // WebKitLoadEvent: started 0, redirected 1, committed 2, finished 3.
    const char* kind = event == 0 ? "started" : event == 2 ? "committed" : event == 3 ? "finished" : nullptr;
    if (!kind)
        return;
    if (event == 0)
        ++loads_started;
    char what[32];
    std::snprintf(what, sizeof what, "%s-%d", kind, loads_started);
    note(what);
}

void follow(void* view)
{
    first_load();
    if (followed_view)
        return;
    followed_view = view;
    using Connect = unsigned long (*)(void*, const char*, void (*)(), void*, void*, int);
    if (auto connect = real<Connect>(gobject_library, "g_signal_connect_data"))
        connect(view, "load-changed", reinterpret_cast<void (*)()>(on_load_changed), nullptr, nullptr, 0);
}

// --- the top-frame rule's calls, whose callbacks are noted on their way

using ReadyCallback = void (*)(void*, void*, void*);

struct Relay {
    ReadyCallback callback;
    void* data;
    Once* answered;
};

void relayed(void* source, void* result, void* data)
{
    auto* relay = static_cast<Relay*>(data);
    (*relay->answered)();
    relay->callback(source, result, relay->data);
    delete relay;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int memfd_create(const char* name, unsigned flags)
{
    static auto* const call = reinterpret_cast<int (*)(const char*, unsigned)>(dlsym(RTLD_NEXT, "memfd_create"));
    if (!made_memfd) {
        made_memfd = true;
        note("memfd");
    }
    return call(name, flags);
}

__attribute__((visibility("default"))) void* dlopen(const char* file, int mode)
{
    if (!made_memfd || timed_load)
        return real_dlopen(file, mode);
    timed_load = true;
    note("dlopen");
    void* handle = real_dlopen(file, mode);
    note("loaded");
    return handle;
}

__attribute__((visibility("default"))) int gtk_init_check(int* argc, char*** argv)
{
    static auto* const call = real<int (*)(int*, char***)>(gtk_library, "gtk_init_check");
    gtk_init_called();
    int opened = call(argc, argv);
    gtk_init_done();
    return opened;
}

__attribute__((visibility("default"))) void gtk_init(int* argc, char*** argv)
{
    static auto* const call = real<void (*)(int*, char***)>(gtk_library, "gtk_init");
    gtk_init_called();
    call(argc, argv);
    gtk_init_done();
}

__attribute__((visibility("default"))) void* webkit_web_context_new_with_website_data_manager(void* manager)
{
    static auto* const call = real<void* (*)(void*)>(webkit_library, "webkit_web_context_new_with_website_data_manager");
    web_context();
    return call(manager);
}

__attribute__((visibility("default"))) void* webkit_user_content_manager_new()
{
    static auto* const call = real<void* (*)()>(webkit_library, "webkit_user_content_manager_new");
    content_manager();
    return call();
}

// gtk_widget_show_all shows its children with gtk_widget_show inside GTK,
// which the preload does not see: each is noted where the program calls it.
bool is_window(void* widget)
{
    using TypeOf = unsigned long (*)();
    using IsA = int (*)(void*, unsigned long);
    static auto* const window_type = real<TypeOf>(gtk_library, "gtk_window_get_type");
    static auto* const is_a = real<IsA>(gobject_library, "g_type_check_instance_is_a");
    return window_type && is_a && is_a(widget, window_type());
}

__attribute__((visibility("default"))) void gtk_widget_show(void* widget)
{
    static auto* const call = real<void (*)(void*)>(gtk_library, "gtk_widget_show");
    call(widget);
    if (is_window(widget))
        window_shown();
}

__attribute__((visibility("default"))) void gtk_widget_show_all(void* widget)
{
    static auto* const call = real<void (*)(void*)>(gtk_library, "gtk_widget_show_all");
    call(widget);
    if (is_window(widget))
        window_shown();
}

__attribute__((visibility("default"))) void webkit_web_view_load_uri(void* view, const char* uri)
{
    static auto* const call = real<void (*)(void*, const char*)>(webkit_library, "webkit_web_view_load_uri");
    follow(view);
    call(view, uri);
}

__attribute__((visibility("default"))) void webkit_web_view_load_html(void* view, const char* html, const char* base)
{
    static auto* const call = real<void (*)(void*, const char*, const char*)>(webkit_library, "webkit_web_view_load_html");
    follow(view);
    call(view, html, base);
}

__attribute__((visibility("default"))) void webkit_uri_scheme_request_finish_with_response(void* request,
                                                                                           void* response)
{
    static auto* const call =
        real<void (*)(void*, void*)>(webkit_library, "webkit_uri_scheme_request_finish_with_response");
    call(request, response);
    page_served();
}

__attribute__((visibility("default"))) void webkit_user_content_filter_store_load(void* store, const char* identifier,
                                                                                  void* cancellable,
                                                                                  ReadyCallback callback, void* data)
{
    static auto* const call =
        real<void (*)(void*, const char*, void*, ReadyCallback, void*)>(webkit_library, "webkit_user_content_filter_store_load");
    rule_lookup();
    call(store, identifier, cancellable, relayed, new Relay{callback, data, &rule_looked_up});
}

__attribute__((visibility("default"))) void webkit_user_content_filter_store_save(void* store, const char* identifier,
                                                                                  void* source, void* cancellable,
                                                                                  ReadyCallback callback, void* data)
{
    static auto* const call = real<void (*)(void*, const char*, void*, void*, ReadyCallback, void*)>(webkit_library,
                                                                                     "webkit_user_content_filter_store_save");
    rule_compile();
    call(store, identifier, source, cancellable, relayed, new Relay{callback, data, &rule_compiled});
}

}
