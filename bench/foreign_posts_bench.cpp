// A frame of another site that posts large texts to the bridge's message
// handler without the view's secret, against a bare WebKitGTK program whose
// handler answers every message at once: the same site page and frame from
// the same two loopback servers (two origins), the frame posting ten texts
// of 20 MB one after the other while the site page makes quick calls in
// blocks of ten (open_external refused in place through the bridge; in the
// bare program a post of the same text answered at once). Figures, per pair
// of runs:
//   - the median of the site page's single round trips while the frame
//     posts, timed natively between one call's arrival and the next within a
//     block (goal: at most 1.15 times the bare program's);
//   - the UI main thread's CPU time from the frame's first post to the
//     answer of its last (goal: at most 1.15 times).
// Each side runs in a process of its own, in turn (A B A B), so that neither
// inherits the other's memory; ratios are given per pair, min / median / max.
//
// Usage: foreign_posts_bench [pairs]   (default 7; needs a display: under
// xvfb-run on a server). foreign_posts_bench --side program|bare runs one
// side and prints its figures as JSON.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "bridge/dispatcher.h"
#include "framework/page_channel.h"
#include "gtk_bench_app.h"
#include "core/config.h"
#include "support/http_server.h"

namespace {

using namespace zelmar;
using Clock = std::chrono::steady_clock;
using testing::HttpResponse;
using testing::HttpServer;

constexpr int posts = 10;
constexpr std::size_t post_length = 20 * 1000 * 1000;

// The site page: warms the quick call up, adds the frame, then makes quick
// calls in blocks of ten with a pause between blocks until the frame says it
// is done. Each quick side checks its answer in one async function.
constexpr std::string_view site_page = R"(<!doctype html><title>running</title><body><script>
const handlers = window.webkit.messageHandlers;
const bridge = window.__ZELMAR__;
const small = '{"cmd":"open_external","args":{"url":"http://example.org/"}}';
const quick = bridge
  ? async () => {
      try { await bridge.invoke("open_external", { url: "http://example.org/" }); } catch (e) { if (e === "https only") return; throw e; }
      throw "the address was not refused";
    }
  : async () => { if (await handlers.zelmar.postMessage(small) !== null) throw "the bare reply was not null"; };
const mark = (what) => handlers.benchmark.postMessage(what);
let done = false;
addEventListener("message", (event) => { if (event.data === "done") done = true; });
async function run() {
  for (let i = 0; i < 300; i++) await quick();
  const frame = document.createElement("iframe");
  frame.src = "%FRAME%";
  document.body.append(frame);
  while (!done) {
    await mark("block");
    for (let i = 0; i < 10; i++) await quick();
    await new Promise((r) => setTimeout(r, 2));
  }
  await mark("end");
  document.title = "done";
}
run().catch((e) => { document.title = "error: " + String(e); });
</script>)";

// The frame: makes its text, then posts it ten times, each after the answer
// to the one before, between two marks of its own.
constexpr std::string_view frame_page = R"(<!doctype html><script>
const handlers = window.webkit.messageHandlers;
const text = '{"cmd":"offline_cache_write","args":{"cache":"' + "x".repeat(%LENGTH%) + '"}}';
(async () => {
  await handlers.benchmark.postMessage("posts:start");
  for (let i = 0; i < %POSTS%; i++) {
    try { await handlers.zelmar.postMessage(text); } catch (e) {}
  }
  await handlers.benchmark.postMessage("posts:end");
  parent.postMessage("done", "*");
})();
</script>)";

// The main thread's run time so far, in nanoseconds.
std::uint64_t main_thread_run_ns()
{
    std::ifstream stat("/proc/thread-self/schedstat");
    std::uint64_t run = 0;
    stat >> run;
    return run;
}

struct Side {
    std::string label;  // the last mark: "block", "end", ...
    bool posting = false;
    std::uint64_t cpu_start = 0, cpu_end = 0;
    Clock::time_point posts_start, posts_end;
    // Arrivals of the site page's quick calls while the frame posts: the
    // block they came in and when.
    struct Arrival {
        int block;
        Clock::time_point at;
    };
    std::vector<Arrival> arrivals;
    int block = 0;
    std::string title;
    GMainLoop* loop = nullptr;
};

GQuark handler_quark()
{
    static const GQuark quark = g_quark_from_string(std::string(framework::ipc_handler_name).c_str());
    return quark;
}

// Every message's arrival on the main thread; the frame's are told apart by
// their length, which both sides pay the same for.
gboolean on_emission(GSignalInvocationHint* hint, guint count, const GValue* values, gpointer data)
{
    auto* side = static_cast<Side*>(data);
    if (hint->detail != handler_quark() || !side->posting || count < 2)
        return TRUE;
    auto* message = JSC_VALUE(g_value_get_object(&values[1]));
    JSCValue* length = jsc_value_object_get_property(message, "length");
    const bool foreign = jsc_value_to_double(length) > 1e6;
    g_object_unref(length);
    if (!foreign)
        side->arrivals.push_back({side->block, Clock::now()});
    return TRUE;
}

void reply_null(JSCValue* message, WebKitScriptMessageReply* reply)
{
    JSCValue* null = jsc_value_new_null(jsc_value_get_context(message));
    webkit_script_message_reply_return_value(reply, null);
    g_object_unref(null);
}

gboolean on_mark(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* side = static_cast<Side*>(data);
    gchar* raw = jsc_value_to_string(message);
    const std::string text = raw ? raw : "";
    g_free(raw);
    if (text == "posts:start") {
        side->posting = true;
        side->posts_start = Clock::now();
        side->cpu_start = main_thread_run_ns();
    } else if (text == "posts:end") {
        side->cpu_end = main_thread_run_ns();
        side->posts_end = Clock::now();
        side->posting = false;
    } else if (text == "block") {
        ++side->block;
    }
    reply_null(message, reply);
    return TRUE;
}

// The bare program's handler: answers at once, reading nothing.
gboolean on_bare(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer)
{
    reply_null(message, reply);
    return TRUE;
}

void on_title(GObject* view, GParamSpec*, gpointer data)
{
    auto* side = static_cast<Side*>(data);
    const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
    if (title && std::string_view(title) != "running") {
        side->title = title;
        if (side->loop)
            g_main_loop_quit(side->loop);
    }
}

int run_bare(Side& side, const std::string& site_url)
{
    gtk_init(nullptr, nullptr);
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    bench::add_reply_handler(content, framework::ipc_handler_name.data(), G_CALLBACK(on_bare), &side);
    bench::add_reply_handler(content, "benchmark", G_CALLBACK(on_mark), &side);
    bench::watch_arrivals(on_emission, &side);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), &side);
    side.loop = g_main_loop_new(nullptr, FALSE);
    webkit_web_view_load_uri(view, site_url.c_str());
    g_main_loop_run(side.loop);
    return 0;
}

int run_program(Side& side, const std::string& site_origin)
{
    framework::AppBuilder builder;
    builder.plugin(framework::opener_plugin(std::make_shared<bench::NoOpener>()))
        .invoke_handler(bridge::dispatch_command)
        .setup([&side, site_origin](framework::AppHandle& app) -> Status {
            TRY_STATUS(app.add_capability({.identifier = "bench",
                                           .remote_urls = {site_origin + "/*"},
                                           .windows = {"*"},
                                           .permissions = {"allow-open-external"}}));
            framework::WindowSpec spec;
            spec.label = "main";
            spec.url = framework::WindowUrl::external(site_origin + "/");
            spec.inner_size = {800, 600};
            // The page calls the framework's invoke as the app's script would.
            spec.init_script = "window.__ZELMAR__ = Object.freeze({ invoke: invoke });";
            spec.hooks.on_title_changed = [&side](const framework::Window& window, const std::string& text) {
                if (text != "running") {
                    side.title = text;
                    window.app().exit(0);
                }
            };
            auto window = TRY(app.create_window(std::move(spec)));
            bench::add_reply_handler(bench::content_of(window), "benchmark", G_CALLBACK(on_mark), &side);
            bench::watch_arrivals(on_emission, &side);
            return ok();
        });
    return bench::run_on_gtk(builder, config::create_app_context()) ? 0 : 1;
}

double median_of(std::vector<double> all)
{
    if (all.empty())
        return 0;
    std::sort(all.begin(), all.end());
    return all[all.size() / 2];
}

// One side in this process: its figures as one line of JSON.
int run_side(std::string_view which)
{
    HttpServer site;
    HttpServer other;
    std::string page(site_page);
    page.replace(page.find("%FRAME%"), 7, other.url("/frame"));
    site.route("GET", "/", HttpResponse::html(page));
    std::string frame(frame_page);
    frame.replace(frame.find("%LENGTH%"), 8, std::to_string(post_length));
    frame.replace(frame.find("%POSTS%"), 7, std::to_string(posts));
    other.route("GET", "/frame", HttpResponse::html(frame));

    Side side;
    const int status = which == "bare" ? run_bare(side, site.url("/")) : run_program(side, site.origin());
    if (status != 0)
        return status;
    if (side.title != "done" || side.cpu_end == 0) {
        std::fprintf(stderr, "the page failed: %s\n", side.title.c_str());
        return 1;
    }
    std::vector<double> gaps;
    for (std::size_t i = 1; i < side.arrivals.size(); ++i) {
        const auto& [block, at] = side.arrivals[i];
        if (block == side.arrivals[i - 1].block)
            gaps.push_back(std::chrono::duration<double, std::micro>(at - side.arrivals[i - 1].at).count());
    }
    const nlohmann::json figures = {
        {"quick_us", median_of(gaps)},
        {"calls", gaps.size()},
        {"cpu_ms", static_cast<double>(side.cpu_end - side.cpu_start) / 1e6},
        {"posts_ms", std::chrono::duration<double, std::milli>(side.posts_end - side.posts_start).count()},
    };
    std::printf("%s\n", figures.dump().c_str());
    return 0;
}

// Runs this program with --side, and reads its line of figures.
std::optional<nlohmann::json> run_child(const char* self, const char* which)
{
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0)
        return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipe_ends[1], STDOUT_FILENO);
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
        ::execl(self, self, "--side", which, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipe_ends[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    auto figures = nlohmann::json::parse(out, nullptr, false);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !figures.is_object())
        return std::nullopt;
    return figures;
}

std::string spread(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return fmt::format("{:.2f} / {:.2f} / {:.2f}", values.front(), values[values.size() / 2], values.back());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 2 && std::string_view(argv[1]) == "--side")
        return run_side(argv[2]);
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    std::vector<double> quick_ratios, cpu_ratios;
    std::vector<double> quick_a, quick_b, cpu_a, cpu_b, posts_a, posts_b, calls_a, calls_b;
    for (int pair = 0; pair < pairs; ++pair) {
        auto a = run_child(argv[0], "program");
        auto b = run_child(argv[0], "bare");
        if (!a || !b) {
            std::fprintf(stderr, "pair %d failed\n", pair + 1);
            return 1;
        }
        quick_a.push_back((*a)["quick_us"]);
        quick_b.push_back((*b)["quick_us"]);
        cpu_a.push_back((*a)["cpu_ms"]);
        cpu_b.push_back((*b)["cpu_ms"]);
        posts_a.push_back((*a)["posts_ms"]);
        posts_b.push_back((*b)["posts_ms"]);
        calls_a.push_back((*a)["calls"]);
        calls_b.push_back((*b)["calls"]);
        quick_ratios.push_back(quick_a.back() / quick_b.back());
        cpu_ratios.push_back(cpu_a.back() / cpu_b.back());
        std::fprintf(stderr, "pair %d: program %s, bare %s\n", pair + 1, a->dump().c_str(), b->dump().c_str());
    }
    fmt::print("ten posts of {} characters from a frame of another site, {} pairs (program / bare, medians):\n",
               post_length, pairs);
    fmt::print("  site page's quick call  {:8.1f} us against {:8.1f} us  ratio min / median / max {} (goal: at most "
               "1.15){}\n",
               median_of(quick_a), median_of(quick_b), spread(quick_ratios),
               median_of(quick_ratios) <= 1.15 ? "" : "  NOT REACHED");
    fmt::print("  UI main thread's CPU    {:8.1f} ms against {:8.1f} ms  ratio min / median / max {} (goal: at most "
               "1.15){}\n",
               median_of(cpu_a), median_of(cpu_b), spread(cpu_ratios), median_of(cpu_ratios) <= 1.15 ? "" : "  NOT REACHED");
    fmt::print("  the posts, wall         {:8.1f} ms against {:8.1f} ms; quick calls timed {:.0f} against {:.0f}\n",
               median_of(posts_a), median_of(posts_b), median_of(calls_a), median_of(calls_b));
    return 0;
}
