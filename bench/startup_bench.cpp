// Start-up of the real program against a minimal WebKitGTK program showing
// the same start page, in pairs: the time from the start of the process to the
// start page's first request to the site and to the site page's load (the
// start page's check of the site, then its hop there), the memory of the
// process with its web processes once the site's page has loaded (the sum of
// their proportional set sizes; as root also the pages they map, each counted
// once; and their peaks), and the CPU the program uses
// while it idles with the window open. For the real program also its
// launcher's share: the time to copy the program module into its memory file
// and the loader's time to load it.
// Both programs are followed step by step (start_timeline, preloaded): the
// medians of each step's time since the start close the report, with the
// first page's load (the start page's, which WebKit reports finished) against
// the minimal program's site page.
// Each figure is given as min / median / max, the ratios pair by pair. Each
// start is in a fresh home (a first start), or with --used-home in a home
// that each program was started in once before (every later start of a
// user's). Run by hand under a display:
//   xvfb-run -a -s "-screen 0 1400x1000x24" dbus-run-session -- build/bench/bench/startup_bench [pairs [--no-idle] [--used-home]]

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "support/http_server.h"
#include "support/program.h"

using namespace std::chrono_literals;
using zelmar::testing::HttpResponse;
using zelmar::testing::HttpServer;
using zelmar::testing::Program;
using zelmar::testing::ProgramHome;
using Clock = std::chrono::steady_clock;

namespace {

struct ProcessFigures {
    long peak_kib = 0;  // VmHWM summed over the process and its descendants
    long pss_kib = 0;   // Pss summed likewise
    // The pages they map, each counted once however many of them map it:
    // their PSS were they alone on the machine; none without root.
    std::optional<long> own_kib;
    long cpu_ticks = 0;  // utime + stime, summed likewise
};

// The fields of /proc/PID/stat after the command's name, from the state on
// (field 3); empty when the process is gone.
std::vector<std::string> stat_fields(pid_t pid)
{
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos || close + 2 > text.size())
        return fields;
    std::istringstream rest(text.substr(close + 2));
    for (std::string field; rest >> field;)
        fields.push_back(field);
    return fields;
}

std::map<pid_t, pid_t> parents()
{
    std::map<pid_t, pid_t> out;
    DIR* proc = opendir("/proc");
    if (!proc)
        return out;
    while (dirent* entry = readdir(proc)) {
        pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        auto fields = stat_fields(pid);
        if (fields.size() > 1)
            out[pid] = std::atoi(fields[1].c_str());
    }
    closedir(proc);
    return out;
}

// PSS divides a page among all the processes that map it, those of other
// programs too: the libraries of the web engine, which other programs that run
// at the time share, weigh less the more of them run, so on a busy machine PSS
// drifts by tens of MiB between two starts. The page frames that the processes
// map, counted once each, do not (reading them needs root).
std::optional<long> distinct_pages_kib(const std::vector<pid_t>& members)
{
    const long page = sysconf(_SC_PAGESIZE);
    std::unordered_set<std::uint64_t> frames;
    for (pid_t pid : members) {
        int pagemap = open(fmt::format("/proc/{}/pagemap", pid).c_str(), O_RDONLY | O_CLOEXEC);
        if (pagemap < 0)
            return std::nullopt;
        std::ifstream smaps(fmt::format("/proc/{}/smaps", pid));
        std::uint64_t start = 0, end = 0;
        for (std::string line; std::getline(smaps, line);) {
            if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2)
                continue;
            // Only the mappings with pages in memory are read: the engine
            // reserves gigabytes it never touches.
            if (!line.starts_with("Rss:") || std::atol(line.c_str() + 4) == 0)
                continue;
            std::vector<std::uint64_t> entries((end - start) / page);
            auto bytes = static_cast<ssize_t>(entries.size() * sizeof(std::uint64_t));
            if (pread(pagemap, entries.data(), bytes, static_cast<off_t>(start / page * sizeof(std::uint64_t))) != bytes)
                continue;
            for (auto entry : entries) {
                const bool present = entry >> 63;
                const std::uint64_t frame = entry & ((1ULL << 55) - 1);
                if (present && frame != 0)
                    frames.insert(frame);
            }
        }
        close(pagemap);
        if (frames.empty())
            return std::nullopt;  // the frames read as 0 without root
    }
    return static_cast<long>(frames.size()) * page / 1024;
}

// The process alone, or with its descendants (the web and network processes).
ProcessFigures figures_of_tree(pid_t root, bool descendants = true)
{
    std::vector<pid_t> members{root};
    if (descendants) {
        auto tree = parents();
        for (std::size_t i = 0; i < members.size(); ++i)
            for (auto [pid, parent] : tree)
                if (parent == members[i])
                    members.push_back(pid);
    }
    ProcessFigures figures;
    for (pid_t pid : members) {
        std::ifstream status(fmt::format("/proc/{}/status", pid));
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmHWM:"))
                figures.peak_kib += std::atol(line.c_str() + 6);
        std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
        for (std::string line; std::getline(rollup, line);)
            if (line.starts_with("Pss:"))
                figures.pss_kib += std::atol(line.c_str() + 4);
        // utime and stime are the fields 14 and 15.
        auto fields = stat_fields(pid);
        if (fields.size() > 12)
            figures.cpu_ticks += std::atol(fields[11].c_str()) + std::atol(fields[12].c_str());
    }
    figures.own_kib = distinct_pages_kib(members);
    return figures;
}

struct Run {
    double probe_ms = 0;  // to the start page's first request to the site
    double site_ms = 0;   // to the site page's load
    double peak_mib = 0;
    double pss_mib = 0;
    std::optional<double> own_mib;
    // The real program's launcher: from the start to the module's memory
    // file, the copy into it (to the loader's call), the loader's time;
    // none for a program that loads no module.
    std::optional<double> launcher_ms, copy_ms, load_ms;
    // Each step that start_timeline noted, in ms since the start.
    std::map<std::string, double> steps;
};

// The times start_timeline noted, on the monotonic clock.
std::map<std::string, Clock::time_point> timeline(const std::filesystem::path& file)
{
    std::map<std::string, Clock::time_point> times;
    std::ifstream in(file);
    std::string what;
    long long ns = 0;
    while (in >> what >> ns)
        times.emplace(what, Clock::time_point(std::chrono::nanoseconds(ns)));
    return times;
}

// The site's page, which tells its load with a request of its own.
constexpr std::string_view site_page =
    "<!doctype html><title>Agenda</title><h1>Agenda</h1>"
    "<script>addEventListener('load', () => fetch('/loaded', { cache: 'no-store' }));</script>";

// The site's server, which notes when a start first asked for the site's
// page (the start page's probe) and when that page told its load.
class TimedSite {
public:
    TimedSite()
    {
        m_server.route("GET", "/", [this](const zelmar::testing::HttpRequest&) {
            std::lock_guard lock(m_mutex);
            if (!m_probed)
                m_probed = Clock::now();
            return HttpResponse::html(std::string(site_page));
        });
        m_server.route("GET", "/loaded", [this](const zelmar::testing::HttpRequest&) {
            std::lock_guard lock(m_mutex);
            if (!m_loaded)
                m_loaded = Clock::now();
            ++m_loads;
            m_changed.notify_all();
            return HttpResponse::html("");
        });
    }

    std::string url() const { return m_server.url("/"); }
    // Forgets the last start's times.
    void next_start()
    {
        std::lock_guard lock(m_mutex);
        m_probed.reset();
        m_loaded.reset();
    }
    std::size_t loads() const
    {
        std::lock_guard lock(m_mutex);
        return m_loads;
    }
    bool wait_for_load(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 60s, [&] { return m_loads >= count; });
    }
    std::pair<Clock::time_point, Clock::time_point> times() const
    {
        std::lock_guard lock(m_mutex);
        return {*m_probed, *m_loaded};
    }

private:
    HttpServer m_server;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<Clock::time_point> m_probed, m_loaded;
    std::size_t m_loads = 0;
};

// One start in home on site: the time to the start page's probe and to the
// site page's load, and the peak memory once the site's page has loaded.
std::optional<Run> one_run(const std::filesystem::path& executable, bool real_program, TimedSite& site,
                           const ProgramHome& home)
{
    site.next_start();
    const std::size_t loads_before = site.loads();
    const auto times_file = home.path() / "start-timeline.txt";
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> extra;
    std::filesystem::remove(times_file);
    extra["LD_PRELOAD"] = START_TIMELINE;
    extra["ZELMAR_BENCH_TIMELINE"] = times_file.string();
    if (real_program)
        extra["ZELMAR_SITE_URL"] = site.url();
    else
        args.push_back(site.url());
    auto began = Clock::now();
    Program program(home, executable, args, extra);
    if (!program.started() || !site.wait_for_load(loads_before + 1)) {
        std::fprintf(stderr, "%s did not load the site:\n%s\n", executable.c_str(), program.error_output().c_str());
        return std::nullopt;
    }
    std::this_thread::sleep_for(1s);
    Run run;
    auto [probed, loaded] = site.times();
    run.probe_ms = std::chrono::duration<double, std::milli>(probed - began).count();
    run.site_ms = std::chrono::duration<double, std::milli>(loaded - began).count();
    auto figures = figures_of_tree(program.pid());
    run.peak_mib = figures.peak_kib / 1024.0;
    run.pss_mib = figures.pss_kib / 1024.0;
    if (figures.own_kib)
        run.own_mib = *figures.own_kib / 1024.0;
    auto times = timeline(times_file);
    auto ms = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double, std::milli>(to - from).count();
    };
    for (auto [what, at] : times)
        run.steps[what] = ms(began, at);
    if (times.contains("memfd") && times.contains("dlopen") && times.contains("loaded")) {
        run.launcher_ms = ms(began, times["memfd"]);
        run.copy_ms = ms(times["memfd"], times["dlopen"]);
        run.load_ms = ms(times["dlopen"], times["loaded"]);
    }
    return run;
}

// Where each program starts: a fresh home and site for every start (a first
// start), or one home and site for all its starts, started once before they
// are counted (every later start of a user's).
struct Places {
    std::optional<TimedSite> site;
    std::optional<ProgramHome> home;
};

std::optional<Run> start_in(Places& places, bool used_home, const std::filesystem::path& executable, bool real_program)
{
    if (!used_home) {
        TimedSite site;
        ProgramHome home;
        return one_run(executable, real_program, site, home);
    }
    if (!places.home) {
        places.site.emplace();
        places.home.emplace();
        if (!one_run(executable, real_program, *places.site, *places.home))
            return std::nullopt;
    }
    return one_run(executable, real_program, *places.site, *places.home);
}

struct IdleCpu {
    double all = 0;  // per cent of one core, with the web processes
    double own = 0;  // the program's own process
};

// CPU use over `period` once the site's page is open and has settled.
std::optional<IdleCpu> idle_cpu(const std::filesystem::path& executable, bool real_program,
                               std::chrono::seconds period)
{
    HttpServer site;
    site.route("GET", "/", HttpResponse::html("<!doctype html><title>Agenda</title><h1>Agenda</h1>"));
    ProgramHome home;
    std::map<std::string, std::optional<std::string>> extra;
    std::vector<std::string> args;
    if (real_program)
        extra["ZELMAR_SITE_URL"] = site.url("/");
    else
        args.push_back(site.url("/"));
    Program program(home, executable, args, extra);
    if (!program.started() || !site.wait_for("/", 2, 60s))
        return std::nullopt;
    std::this_thread::sleep_for(5s);
    auto before = figures_of_tree(program.pid());
    auto own_before = figures_of_tree(program.pid(), false);
    std::this_thread::sleep_for(period);
    auto after = figures_of_tree(program.pid());
    auto own_after = figures_of_tree(program.pid(), false);
    auto per_cent = [&](long ticks) {
        return 100.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
               static_cast<double>(period.count());
    };
    return IdleCpu{per_cent(after.cpu_ticks - before.cpu_ticks), per_cent(own_after.cpu_ticks - own_before.cpu_ticks)};
}

// min / median / max of a figure.
struct Spread {
    double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    if (values.empty())
        return {};
    return {values.front(), values[values.size() / 2], values.back()};
}

std::string shown(const std::vector<double>& values, const char* format)
{
    auto [min, median, max] = spread(values);
    return fmt::format(fmt::runtime(format), min) + " / " + fmt::format(fmt::runtime(format), median) + " / " +
           fmt::format(fmt::runtime(format), max);
}

enum class Against { Ratio, Difference };

// One figure of both programs, and their ratio or difference pair by pair.
void print_pairs(const char* what, const std::vector<double>& real, const std::vector<double>& minimal,
                 const char* unit, const char* format, Against against, const char* goal)
{
    std::vector<double> paired;
    for (std::size_t i = 0; i < real.size() && i < minimal.size(); ++i)
        paired.push_back(against == Against::Ratio ? real[i] / minimal[i] : real[i] - minimal[i]);
    const bool ratio = against == Against::Ratio;
    std::printf("%s: zelmar-desktop %s %s, minimal WebKitGTK %s %s, %s %s%s%s%s%s\n", what,
                shown(real, format).c_str(), unit, shown(minimal, format).c_str(), unit,
                ratio ? "ratio" : "difference", shown(paired, ratio ? "{:.2f}" : "{:+.1f}").c_str(), ratio ? "" : unit,
                goal ? " (goal " : "", goal ? goal : "", goal ? ")" : "");
}

// The step's time in each run that noted it.
std::vector<double> step_times(const std::vector<std::map<std::string, double>>& runs, const std::string& step)
{
    std::vector<double> times;
    for (const auto& steps : runs)
        if (auto at = steps.find(step); at != steps.end())
            times.push_back(at->second);
    return times;
}

// The median of each step since the start, in the order the real program
// takes them.
void print_timeline(const std::vector<std::map<std::string, double>>& real,
                    const std::vector<std::map<std::string, double>>& minimal)
{
    std::map<std::string, double> medians;
    for (const auto& steps : {real, minimal})
        for (const auto& run : steps)
            for (const auto& [step, at] : run)
                medians.emplace(step, 0);
    for (auto& [step, median] : medians) {
        auto times = step_times(real, step);
        median = times.empty() ? spread(step_times(minimal, step)).median : spread(times).median;
    }
    std::vector<std::pair<double, std::string>> order;
    for (const auto& [step, median] : medians)
        order.emplace_back(median, step);
    std::sort(order.begin(), order.end());
    std::printf("the steps since the start, min / median / max, in the order of the real program's medians:\n");
    for (const auto& [median, step] : order) {
        auto ours = step_times(real, step);
        auto theirs = step_times(minimal, step);
        std::printf("  %-16s zelmar-desktop %-24s minimal %s\n", step.c_str(),
                    ours.empty() ? "-" : (shown(ours, "{:.0f}") + " ms").c_str(),
                    theirs.empty() ? "-" : (shown(theirs, "{:.0f}") + " ms").c_str());
    }
}

}  // namespace

int main(int argc, char** argv)
{
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    bool idle = true;
    bool used_home = false;
    for (int i = 2; i < argc; ++i) {
        idle = idle && std::string_view(argv[i]) != "--no-idle";
        used_home = used_home || std::string_view(argv[i]) == "--used-home";
    }
    std::printf("%s\n", used_home ? "each program in one home, started once before the counted starts"
                                   : "each start in a fresh home");
    Places real_places, minimal_places;
    std::vector<double> real_probe, minimal_probe, real_site, minimal_site, real_mib, minimal_mib, real_pss, minimal_pss;
    std::vector<double> launcher_ms, copy_ms, load_ms, real_own, minimal_own, real_first, minimal_finished;
    std::vector<std::map<std::string, double>> real_steps, minimal_steps;
    for (int i = 0; i < runs; ++i) {
        auto real = start_in(real_places, used_home, ZELMAR_DESKTOP_EXECUTABLE, true);
        auto minimal = start_in(minimal_places, used_home, MINIMAL_WEBKIT_EXECUTABLE, false);
        if (!real || !minimal)
            return 1;
        real_steps.push_back(real->steps);
        minimal_steps.push_back(minimal->steps);
        // The first page against the minimal program's site page, as WebKit
        // reports each loaded.
        if (real->steps.contains("finished-1") && minimal->steps.contains("finished-2")) {
            real_first.push_back(real->steps["finished-1"]);
            minimal_finished.push_back(minimal->steps["finished-2"]);
        }
        real_probe.push_back(real->probe_ms);
        real_site.push_back(real->site_ms);
        real_mib.push_back(real->peak_mib);
        real_pss.push_back(real->pss_mib);
        if (real->load_ms) {
            launcher_ms.push_back(*real->launcher_ms);
            copy_ms.push_back(*real->copy_ms);
            load_ms.push_back(*real->load_ms);
        }
        minimal_probe.push_back(minimal->probe_ms);
        minimal_site.push_back(minimal->site_ms);
        minimal_mib.push_back(minimal->peak_mib);
        minimal_pss.push_back(minimal->pss_mib);
        if (real->own_mib && minimal->own_mib) {
            real_own.push_back(*real->own_mib);
            minimal_own.push_back(*minimal->own_mib);
        }
        std::printf("pair %d: zelmar-desktop probe %.0f ms, site %.0f ms, PSS %.1f MiB (alone %.1f), peak %.1f MiB "
                    "(launcher %.1f ms, module copy %.1f ms, load %.1f ms); minimal probe %.0f ms, site %.0f ms, "
                    "PSS %.1f MiB (alone %.1f), peak %.1f MiB\n",
                    i + 1, real->probe_ms, real->site_ms, real->pss_mib, real->own_mib.value_or(0), real->peak_mib,
                    real->launcher_ms.value_or(0), real->copy_ms.value_or(0), real->load_ms.value_or(0), minimal->probe_ms, minimal->site_ms,
                    minimal->pss_mib, minimal->own_mib.value_or(0), minimal->peak_mib);
    }
    std::printf("%d pairs, min / median / max:\n", runs);
    print_pairs("start to the start page's first request to the site", real_probe, minimal_probe, "ms", "{:.0f}",
                Against::Ratio, nullptr);
    if (!real_first.empty())
        print_pairs("start to the first page's load (the start page) against the minimal program's site page",
                    real_first, minimal_finished, "ms", "{:.0f}", Against::Ratio, "at most 1.10x");
    print_pairs("start to the site page's load", real_site, minimal_site, "ms", "{:.0f}", Against::Ratio,
                "at most 1.25x");
    if (!load_ms.empty())
        std::printf("of which the launcher: start to the module's memory file %s ms, the module's copy %s ms, its load "
                    "%s ms\n",
                    shown(launcher_ms, "{:.1f}").c_str(), shown(copy_ms, "{:.1f}").c_str(),
                    shown(load_ms, "{:.1f}").c_str());
    print_pairs("PSS with the web processes once the site's page has loaded", real_pss, minimal_pss, "MiB", "{:.1f}",
                Against::Difference, "at most +8 MiB");
    if (!real_own.empty())
        print_pairs("the pages they map, each counted once (their PSS were they alone on the machine)", real_own,
                    minimal_own, "MiB", "{:.1f}", Against::Difference, "at most +8 MiB");
    print_pairs("peak memory with the web processes", real_mib, minimal_mib, "MiB", "{:.1f}", Against::Difference,
                "at most +20 MiB");
    print_timeline(real_steps, minimal_steps);
    if (!idle)
        return 0;

    auto real_cpu = idle_cpu(ZELMAR_DESKTOP_EXECUTABLE, true, 30s);
    auto minimal_cpu = idle_cpu(MINIMAL_WEBKIT_EXECUTABLE, false, 30s);
    if (real_cpu && minimal_cpu)
        std::printf("idle CPU over 30 s with the window open, with the web processes: zelmar-desktop %.2f %% of a core "
                    "(its own process %.2f %%), minimal %.2f %% (its own %.2f %%) (goal under 0.5 %%)\n",
                    real_cpu->all, real_cpu->own, minimal_cpu->all, minimal_cpu->own);
    return 0;
}
