// What the program costs while it waits: the real program paired, with both
// long polls (print jobs, notifications) held open by the fake service, against
// the same program unpaired, each idle for a while once it has settled, in
// pairs (unpaired, paired, unpaired, paired, ...). It reports the CPU time of
// the program's own process (the web processes are the same in both) and how
// often its threads were woken (voluntary context switches). Run by hand in a
// session with an unlocked keyring and a display (one command):
//   xvfb-run -a -s "-screen 0 1400x1000x24" sh tests/support/keyring_session.sh
//   build/bench/bench/idle_bench [pairs [seconds [executable]]]

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/fake_service.h"
#include "support/program.h"

using namespace std::chrono_literals;
using zelmar::testing::FakeService;
using zelmar::testing::HttpResponse;
using zelmar::testing::Program;
using zelmar::testing::ProgramHome;
namespace service = zelmar::testing::service;

namespace {

// Per thread of the process: the time it ran (ns) and its voluntary switches.
struct ThreadFigures {
    double run_ns = 0;
    long wake_ups = 0;
};

std::map<std::string, ThreadFigures> threads_of(pid_t pid)
{
    std::map<std::string, ThreadFigures> out;
    const std::string tasks = fmt::format("/proc/{}/task", pid);
    DIR* folder = opendir(tasks.c_str());
    if (!folder)
        return out;
    while (dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        ThreadFigures figures;
        std::ifstream schedstat(fmt::format("{}/{}/schedstat", tasks, entry->d_name));
        if (!(schedstat >> figures.run_ns))
            continue;
        std::ifstream status(fmt::format("{}/{}/status", tasks, entry->d_name));
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:"))
                figures.wake_ups = std::atol(line.c_str() + line.find(':') + 1);
        out[entry->d_name] = figures;
    }
    closedir(folder);
    return out;
}

struct Idle {
    double cpu_per_cent = 0;  // of one core
    double wake_ups_per_second = 0;
};

// The figures of the threads alive at the end, from the start (or from their
// own start for a thread made meanwhile); a thread that ended meanwhile is
// left out, which only a blocking-pool thread leaving after its idle time does.
Idle idle_of(pid_t pid, std::chrono::seconds period)
{
    const auto before = threads_of(pid);
    std::this_thread::sleep_for(period);
    const auto after = threads_of(pid);
    double run_ns = 0;
    long wake_ups = 0;
    for (const auto& [thread, end] : after) {
        auto start = before.find(thread);
        run_ns += end.run_ns - (start == before.end() ? 0 : start->second.run_ns);
        wake_ups += end.wake_ups - (start == before.end() ? 0 : start->second.wake_ups);
    }
    const double seconds = static_cast<double>(period.count());
    return Idle{100.0 * run_ns / 1e9 / seconds, static_cast<double>(wake_ups) / seconds};
}

// The site's page: paired, it pairs the computer and signs a practitioner in
// for notifications first; either way it reports when it is done.
std::string site_page(bool paired)
{
    std::string steps = paired ? R"(var d = window.zelmarDesktop;
    await d.pairWorkstation("ab-cd1234");
    await d.notificationsSignedIn({ token: "device-7f3a", practitionerId: "p1", language: "nl" });)"
                               : "";
    return fmt::format(R"(<!doctype html><meta charset="utf-8"><title>Agenda</title>
<script>(async function () {{ try {{ {} }} finally {{ fetch("/report", {{ method: "POST", body: "{{}}" }}); }} }})();</script>)",
                       steps);
}

std::optional<Idle> one_run(const std::filesystem::path& executable, bool paired, std::chrono::seconds period)
{
    FakeService fake;
    auto& site = fake.server();
    site.route("GET", "/", HttpResponse::html(site_page(paired)));
    site.route("POST", "/report", HttpResponse::text("ok"));
    ProgramHome home;
    Program program(home, executable, {}, {{"ZELMAR_SITE_URL", site.url("/")}, {"ZELMAR_API_URL", std::nullopt}});
    if (!program.started() || !site.wait_for("/report", 1, 60s)) {
        std::fprintf(stderr, "the program did not load the site:\n%s\n", program.error_output().c_str());
        return std::nullopt;
    }
    if (paired && !zelmar::testing::wait_until([&] {
            return fake.held(service::next_print_job) == 1 && fake.held(service::next_desktop_pushes) == 1;
        })) {
        std::fprintf(stderr, "the long polls were not both held open:\n%s\n", program.error_output().c_str());
        return std::nullopt;
    }
    // The start's own work (the page, the reports, the printer report) ends.
    std::this_thread::sleep_for(5s);
    // The fake service holds each poll until the program's own time-out ends
    // it and it asks again, as it does when the service answers "nothing new".
    return idle_of(program.pid(), period);
}

struct Spread {
    double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? Spread{} : Spread{values.front(), values[values.size() / 2], values.back()};
}

}  // namespace

int main(int argc, char** argv)
{
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const auto period = std::chrono::seconds(argc > 2 ? std::max(1, std::atoi(argv[2])) : 60);
    const std::filesystem::path executable = argc > 3 ? argv[3] : ZELMAR_DESKTOP_EXECUTABLE;

    std::vector<double> ratios, paired_cpu, unpaired_cpu, paired_wake, unpaired_wake;
    for (int i = 0; i < pairs; ++i) {
        auto unpaired = one_run(executable, false, period);
        auto paired = one_run(executable, true, period);
        if (!unpaired || !paired)
            return 1;
        ratios.push_back(paired->cpu_per_cent / unpaired->cpu_per_cent);
        paired_cpu.push_back(paired->cpu_per_cent);
        unpaired_cpu.push_back(unpaired->cpu_per_cent);
        paired_wake.push_back(paired->wake_ups_per_second);
        unpaired_wake.push_back(unpaired->wake_ups_per_second);
        std::printf("pair %d: unpaired %.4f %% of a core, %.2f wake-ups/s; paired %.4f %%, %.2f wake-ups/s (%.2fx)\n",
                    i + 1, unpaired->cpu_per_cent, unpaired->wake_ups_per_second, paired->cpu_per_cent,
                    paired->wake_ups_per_second, ratios.back());
        std::fflush(stdout);
    }
    auto r = spread(ratios);
    auto pc = spread(paired_cpu), uc = spread(unpaired_cpu);
    auto pw = spread(paired_wake), uw = spread(unpaired_wake);
    std::printf("idle %llds, %d pairs, the program's own process:\n", static_cast<long long>(period.count()), pairs);
    std::printf("  paired / unpaired CPU: min %.2fx, median %.2fx, max %.2fx (goal at most 1.1x)\n", r.min, r.median,
                r.max);
    std::printf("  CPU, %% of a core: paired %.4f / %.4f / %.4f, unpaired %.4f / %.4f / %.4f (min / median / max)\n",
                pc.min, pc.median, pc.max, uc.min, uc.median, uc.max);
    std::printf("  wake-ups a second: paired %.2f / %.2f / %.2f, unpaired %.2f / %.2f / %.2f (min / median / max)\n",
                pw.min, pw.median, pw.max, uw.min, uw.median, uw.max);
    return 0;
}
