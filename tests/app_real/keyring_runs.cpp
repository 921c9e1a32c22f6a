/*
 * Builds the pages and the start environment that the real-program keyring tests share, and runs
 * the earlier start that fills a keyring. page_functions is spliced into each page's script as a
 * fmt argument, so its own braces stay single. run_earlier sets up a private bus and a keyring
 * daemon, serves first_run_page, starts the program, checks its report and only then calls
 * while_up. The bus and the daemon end when run_earlier returns, so while_up is the only moment
 * that keyring still answers.
 */
#include "app_real/keyring_runs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app_real/site_reports.h"
#include "support/keyring_daemon.h"
#include "support/private_bus.h"

namespace zelmar::testing {

// answer turns an undefined result into the string "undefined", so a page's {value: null} means
// the promise really resolved with null.
const std::string_view page_functions = R"JS(
  function answer(promise) {
    return promise.then(function (value) { return { value: value === undefined ? "undefined" : value }; },
                        function (error) { return { error: String(error) }; });
  }
  async function until(step) {
    for (;;) {
      var said = await fetch("/go/" + step, { method: "POST" }).then(function (r) { return r.text(); });
      if (said === "go") return;
      await new Promise(function (resolve) { setTimeout(resolve, 100); });
    }
  }
)JS";

std::string first_run_page(const nlohmann::json& cache)
{
    // Literal script braces are doubled because fmt::format reads single braces as fields;
    // {functions} and {cache} are the only fields, and cache.dump() lands as a JavaScript object
    // literal.
    return fmt::format(R"HTML(<!doctype html><meta charset="utf-8"><title>Agenda</title>
<script>{functions}
  (async function () {{
    var d = window.zelmarDesktop, seen = {{}};
    seen.pair = await answer(d.pairWorkstation("ABCD1234"));
    seen.signedIn = await answer(d.notificationsSignedIn({{ token: "device-7f3a", practitionerId: "p1", language: "nl" }}));
    seen.member = await answer(d.offlineCache.wipe("A"));
    seen.write = await answer(d.offlineCache.write({cache}));
    fetch("/report", {{ method: "POST", body: JSON.stringify(seen) }});
  }})();
</script>)HTML",
                       fmt::arg("functions", page_functions), fmt::arg("cache", cache.dump()));
}

std::string locked_start_page(std::chrono::seconds longest)
{
    // Date.now() counts milliseconds, so `longest` is converted before it is inserted: 150 seconds
    // becomes 150000.
    return fmt::format(R"HTML(<!doctype html><meta charset="utf-8"><title>Agenda</title>
<script>{functions}
  (async function () {{
    var d = window.zelmarDesktop, seen = {{}};
    seen.member = await answer(d.offlineCache.wipe("A"));
    seen.pair = await answer(d.pairWorkstation("ABCD1234"));
    seen.read = await answer(d.offlineCache.read());
    await fetch("/locked", {{ method: "POST", body: JSON.stringify(seen) }});
    var deadline = Date.now() + {longest};
    for (;;) {{
      seen.workstation = await d.workstation();
      seen.notifications = await d.notifications();
      seen.cache = await answer(d.offlineCache.read());
      if ((seen.workstation.paired && seen.notifications.registered && seen.cache.value) || Date.now() > deadline)
        break;
      await new Promise(function (resolve) {{ setTimeout(resolve, 100); }});
    }}
    fetch("/report", {{ method: "POST", body: JSON.stringify(seen) }});
  }})();
</script>)HTML",
                       fmt::arg("functions", page_functions),
                       fmt::arg("longest", std::chrono::milliseconds(longest).count()));
}

std::size_t cache_file_count(const std::filesystem::path& folder)
{
    std::size_t count = 0;
    // With the error_code overload, a missing folder gives an empty iteration and a count of 0
    // instead of an exception.
    std::error_code missing;
    // The bool adds 1 for each name starting with "offline-cache-" and 0 for any other.
    for (const auto& entry : std::filesystem::directory_iterator(folder, missing))
        count += entry.path().filename().string().starts_with("offline-cache-");
    return count;
}

std::map<std::string, std::optional<std::string>> on_bus(const HttpServer& site, const std::string& bus_address)
{
    return {{"ZELMAR_SITE_URL", site.url("/")},
            {"ZELMAR_API_URL", std::nullopt},
            {"DBUS_SESSION_BUS_ADDRESS", bus_address}};
}

void run_earlier(HttpServer& site, const ProgramHome& home, const TempFolder& keyrings, const nlohmann::json& cache,
                 const std::function<void(const std::string& bus_address)>& while_up)
{
    // Locals are destroyed in reverse order, so the program stops before the keyring daemon and
    // then the bus go away.
    PrivateBus bus(Activation::None);
    KeyringDaemon keyring(bus.address(), keyrings.path());
    site.route("GET", "/", HttpResponse::html(first_run_page(cache)));
    LogTail log(home.log_file());
    Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {}, on_bus(site, bus.address()));
    auto seen = report(site, program);
    ASSERT_TRUE(seen.is_object()) << log.text() << program.error_output();
    ASSERT_TRUE(seen["pair"].contains("value")) << seen.dump();
    ASSERT_TRUE(seen["signedIn"].contains("value")) << seen.dump();
    // The write must resolve with null, not fail; an error would come back as {error: ...}.
    ASSERT_EQ(seen["write"], nlohmann::json({{"value", nullptr}})) << seen.dump();
    ASSERT_EQ(cache_file_count(home.data() / "Zelmar"), 1u);
    // An empty std::function is skipped, so callers may leave while_up out.
    if (while_up)
        while_up(bus.address());
}

}  // namespace zelmar::testing
