// Start-up of the real program against a minimal WebKitGTK program showing
// the same start page: the time from the start of the process to the start
// page's first request to the site and to the site page's load (the start
// page's check of the site, then its hop there), the peak memory of the process with its web processes, and the
// CPU the program uses while it idles with the window open. Each start is in
// a fresh home (a first start), or with --used-home in a home that each
// program was started in once before (every later start). Run by hand under
// a display:
//   xvfb-run -a -s "-screen 0 1400x1000x24" dbus-run-session -- build/bench/bench/startup_bench [runs [--no-idle] [--used-home]]

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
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
        // utime and stime are the fields 14 and 15.
        auto fields = stat_fields(pid);
        if (fields.size() > 12)
            figures.cpu_ticks += std::atol(fields[11].c_str()) + std::atol(fields[12].c_str());
    }
    return figures;
}

struct Run {
    double probe_ms = 0;  // to the start page's first request to the site
    double site_ms = 0;   // to the site page's load
    double peak_mib = 0;
};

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
    bool wait_for_load(std::size_t count) const { return m_server.wait_for("/loaded", count, 60s); }
    std::pair<Clock::time_point, Clock::time_point> times() const
    {
        std::lock_guard lock(m_mutex);
        return {*m_probed, *m_loaded};
    }

private:
    HttpServer m_server;
    mutable std::mutex m_mutex;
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
    auto began = Clock::now();
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> extra;
    if (real_program)
        extra["ZELMAR_SITE_URL"] = site.url();
    else
        args.push_back(site.url());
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
    run.peak_mib = figures_of_tree(program.pid()).peak_kib / 1024.0;
    return run;
}

// Where each program starts: a fresh home and site for every start (a first
// start), or one home and site for all its starts, started once before they
// are counted (every later start of a user).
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

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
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
    std::vector<double> real_probe, minimal_probe, real_site, minimal_site, real_mib, minimal_mib, site_ratio;
    for (int i = 0; i < runs; ++i) {
        auto real = start_in(real_places, used_home, ZELMAR_DESKTOP_EXECUTABLE, true);
        auto minimal = start_in(minimal_places, used_home, MINIMAL_WEBKIT_EXECUTABLE, false);
        if (!real || !minimal)
            return 1;
        real_probe.push_back(real->probe_ms);
        real_site.push_back(real->site_ms);
        real_mib.push_back(real->peak_mib);
        minimal_probe.push_back(minimal->probe_ms);
        minimal_site.push_back(minimal->site_ms);
        minimal_mib.push_back(minimal->peak_mib);
        site_ratio.push_back(real->site_ms / minimal->site_ms);
        std::printf("run %d: zelmar-desktop probe %.0f ms, site %.0f ms, %.1f MiB; minimal probe %.0f ms, site %.0f ms, "
                    "%.1f MiB\n",
                    i + 1, real->probe_ms, real->site_ms, real->peak_mib, minimal->probe_ms, minimal->site_ms,
                    minimal->peak_mib);
    }
    std::printf("start to the start page's first request to the site, median of %d: zelmar-desktop %.0f ms, minimal "
                "WebKitGTK %.0f ms (%.2fx; goal at most 1.25x)\n",
                runs, median(real_probe), median(minimal_probe), median(real_probe) / median(minimal_probe));
    std::printf("start to the site page's load, median of %d: zelmar-desktop %.0f ms, minimal WebKitGTK %.0f ms "
                "(%.2fx; goal at most 1.15x)\n",
                runs, median(real_site), median(minimal_site), median(real_site) / median(minimal_site));
    std::printf("start to the site page's load, the ratio of each run's pair: min %.2fx, median %.2fx, max %.2fx\n",
                *std::min_element(site_ratio.begin(), site_ratio.end()), median(site_ratio),
                *std::max_element(site_ratio.begin(), site_ratio.end()));
    std::printf("peak memory with the web processes, median: zelmar-desktop %.1f MiB, minimal %.1f MiB (%+.1f MiB; goal "
                "at most +20 MiB)\n",
                median(real_mib), median(minimal_mib), median(real_mib) - median(minimal_mib));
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
