// A start at login whose keyring keeps every call waiting (its unlock prompt
// unanswered, or the Secret Service hung) against the same start with an
// unlocked keyring: the time from the start of the process to the site
// page's load, in pairs that alternate the two. Each start has a bus of its
// own with its Secret Service on it: a real gnome-keyring, unlocked, holding
// the entries of an earlier run (a pairing, a registration, a cache key), or
// a Secret Service that answers nothing. Run by hand under a display:
//   xvfb-run -a -s "-screen 0 1400x1000x24" build/bench/bench/silent_keyring_start_bench [pairs]

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_service.h"
#include "support/http_server.h"
#include "support/keyring_daemon.h"
#include "support/private_bus.h"
#include "support/program.h"
#include "support/secret_service_fake.h"

using namespace std::chrono_literals;
using namespace zelmar::testing;
using Clock = std::chrono::steady_clock;

namespace {

// The site's page, which tells its load with a request of its own.
constexpr std::string_view site_page =
    "<!doctype html><title>Agenda</title><h1>Agenda</h1>"
    "<script>addEventListener('load', () => fetch('/loaded', { cache: 'no-store' }));</script>";

// The earlier run's page: pairs, registers for notifications, keeps a cache.
constexpr std::string_view keeping_page = R"HTML(<!doctype html><title>Agenda</title><script>
(async function () {
  var d = window.zelmarDesktop;
  await d.pairWorkstation("ABCD1234");
  await d.notificationsSignedIn({ token: "device-7f3a", practitionerId: "p1", language: "nl" });
  await d.offlineCache.wipe("A");
  await d.offlineCache.write({ user: { id: "A" }, appointments: [] });
  fetch("/kept", { method: "POST", body: "{}" });
})();
</script>)HTML";

// One start in `home` on a bus of its own with the keyring `silent` or not:
// the milliseconds to the site page's load.
std::optional<double> one_start(const FakeService& service, const ProgramHome& home, const TempFolder& keyrings,
                                bool silent)
{
    // A site of its own for each start; the service, which names the
    // entries, stays the same.
    HttpServer site;
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<Clock::time_point> loaded;
    site.route("GET", "/", HttpResponse::html(std::string(site_page)));
    site.route("GET", "/loaded", [&](const HttpRequest&) {
        std::lock_guard lock(mutex);
        if (!loaded)
            loaded = Clock::now();
        arrived.notify_all();
        return HttpResponse::html("");
    });
    PrivateBus bus(Activation::None);
    std::optional<KeyringDaemon> keyring;
    std::optional<LockedSecretService> hung;
    if (silent) {
        hung.emplace(bus.address());
        hung->hold_calls(true);
    } else {
        keyring.emplace(bus.address(), keyrings.path());
    }
    const auto began = Clock::now();
    Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {"--autostart"},
                    {{"ZELMAR_SITE_URL", site.url("/")},
                     {"ZELMAR_API_URL", service.base()},
                     {"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    std::unique_lock lock(mutex);
    if (!program.started() || !arrived.wait_for(lock, 60s, [&] { return loaded.has_value(); })) {
        std::fprintf(stderr, "the program did not load the site:\n%s\n", program.error_output().c_str());
        return std::nullopt;
    }
    return std::chrono::duration<double, std::milli>(*loaded - began).count();
}

double at(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv)
{
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
    FakeService service;
    ProgramHome home;
    TempFolder keyrings;
    {
        // The earlier run, whose entries the starts below read.
        PrivateBus bus(Activation::None);
        KeyringDaemon keyring(bus.address(), keyrings.path());
        HttpServer site;
        site.route("GET", "/", HttpResponse::html(std::string(keeping_page)));
        site.route("POST", "/kept", HttpResponse::text("ok"));
        Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {},
                        {{"ZELMAR_SITE_URL", site.url("/")},
                         {"ZELMAR_API_URL", service.base()},
                         {"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
        if (!site.wait_for("/kept", 1, 60s)) {
            std::fprintf(stderr, "the earlier run kept nothing:\n%s\n", program.error_output().c_str());
            return 1;
        }
    }
    std::vector<double> ratios, unlocked, silent;
    for (int i = 0; i < pairs; ++i) {
        auto open = one_start(service, home, keyrings, false);
        auto hung = one_start(service, home, keyrings, true);
        if (!open || !hung)
            return 1;
        unlocked.push_back(*open);
        silent.push_back(*hung);
        ratios.push_back(*hung / *open);
        std::printf("pair %d: unlocked keyring %.0f ms, silent keyring %.0f ms (%.2fx)\n", i + 1, *open, *hung,
                    *hung / *open);
    }
    std::printf("exec to the site page, %d pairs: unlocked keyring min/median/max %.0f / %.0f / %.0f ms, silent "
                "keyring %.0f / %.0f / %.0f ms; ratio silent / unlocked %.2f / %.2f / %.2f (goal at most 1.5)\n",
                pairs, at(unlocked, 0), at(unlocked, 0.5), at(unlocked, 1), at(silent, 0), at(silent, 0.5),
                at(silent, 1), at(ratios, 0), at(ratios, 0.5), at(ratios, 1));
    return 0;
}
