// Pairing through the real program: a page of the site pairs the computer
// with the fake service, the token goes to the session's Secret Service
// (keyring_session.sh), and the next start finds the computer still paired.

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_real/site_reports.h"
#include "support/fake_service.h"
#include "support/keyring.h"
#include "support/program.h"

namespace zelmar::testing {
namespace {

using nlohmann::json;

// A page of the site that reads the workstation status, pairs with `code`,
// waits for the status event, pairs again and reads the status once more;
// it posts each answer ({"value": …} or {"error": the rejection's text}) and
// the events' details to /report.
std::string pairing_page(std::string_view code)
{
    return fmt::format(R"HTML(<!doctype html><meta charset="utf-8"><title>Agenda</title>
<script>
  var events = [];
  var eventCame;
  var event = new Promise(function (resolve) {{ eventCame = resolve; }});
  window.addEventListener("zelmar-desktop:workstation", function (e) {{ events.push(e.detail); eventCame(); }});
  function answer(promise) {{
    return promise.then(function (value) {{ return {{ value: value }}; }},
                        function (error) {{ return {{ error: String(error) }}; }});
  }}
  (async function () {{
    var seen = {{}};
    try {{
      var d = window.zelmarDesktop;
      seen.before = await answer(d.workstation());
      seen.pair = await answer(d.pairWorkstation({code}));
      await Promise.race([event, new Promise(function (resolve) {{ setTimeout(resolve, 30000); }})]);
      seen.again = await answer(d.pairWorkstation({code}));
      seen.after = await answer(d.workstation());
      seen.events = events;
    }} catch (e) {{
      seen.fault = String(e);
    }}
    fetch("/report", {{ method: "POST", body: JSON.stringify(seen) }});
  }})();
</script>)HTML",
                       fmt::arg("code", json(code).dump()));
}

// A page that only reports the status.
constexpr std::string_view status_page = R"HTML(<!doctype html><meta charset="utf-8"><title>Agenda</title>
<script>
  window.zelmarDesktop.workstation().then(
    function (value) { fetch("/report", { method: "POST", body: JSON.stringify({ value: value }) }); },
    function (error) { fetch("/report", { method: "POST", body: JSON.stringify({ error: String(error) }) }); });
</script>)HTML";

std::string read_whole(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

json answered(json value) { return {{"value", std::move(value)}}; }

TEST(RealWorkstation, APagePairsTheComputerAndItStaysPairedAcrossAStart)
{
    ProgramHome home;
    FakeService service;
    // The site and the service share the origin, so the API base address is
    // the site's own: no ZELMAR_API_URL.
    auto& site = service.server();
    site.route("POST", "/report", HttpResponse::text("ok"));
    const std::map<std::string, std::optional<std::string>> env{
        {"ZELMAR_SITE_URL", site.url("/")}, {"ZELMAR_API_URL", std::nullopt}, {"COMPUTERNAME", " Reception PC "}};
    const json paired = {{"paired", true},     {"autoPair", true}, {"workstationId", service::workstation_id},
                         {"name", service::workstation_name}, {"readers", 0}, {"printers", json::array()}};

    {
        site.route("GET", "/", HttpResponse::html(pairing_page("ab-cd1234")));
        LogTail log(home.log_file());
        Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {}, env);
        auto seen = report(site, program);
        ASSERT_TRUE(seen.is_object()) << program.error_output() << log.text();
        EXPECT_EQ(seen["before"], answered({{"paired", false},
                                            {"autoPair", true},
                                            {"workstationId", nullptr},
                                            {"name", nullptr},
                                            {"readers", 0},
                                            {"printers", json::array()}}))
            << seen.dump();
        EXPECT_EQ(seen["pair"], answered(paired)) << seen.dump();
        EXPECT_EQ(seen["events"], json::array({paired})) << seen.dump();
        EXPECT_EQ(seen["again"], json({{"error", "already_paired"}})) << seen.dump();
        EXPECT_EQ(seen["after"], answered(paired)) << seen.dump();
        // The page read the members in their order, and wrote them back so.
        const std::string in_order = fmt::format(
            R"({{"paired":true,"autoPair":true,"workstationId":"{}","name":"{}","readers":0,"printers":[]}})",
            service::workstation_id, service::workstation_name);
        EXPECT_NE(site.requests("/report").at(0).body.find(in_order), std::string::npos);

        // One request, written compact, the code normalised; the second
        // pairing asked nothing.
        auto pairs = service.requests(service::pair);
        ASSERT_EQ(pairs.size(), 1u);
        EXPECT_EQ(pairs[0].body, R"({"computer_name":"Reception PC","pairing_code":"ABCD1234"})");
        EXPECT_EQ(pairs[0].header("user-agent"), "zelmar-desktop/0.1.0 (linux)");

        EXPECT_EQ(keyring_secret("be.zelmar.desktop", service.base()), std::string(service::token));
        ASSERT_TRUE(log.wait_for("INFO  paired\n", program)) << log.text();
        EXPECT_NE(log.text().find(fmt::format("INFO  workstation API {}, paired: false\n", service.base())),
                  std::string::npos)
            << log.text();
        // The token is in the keyring only.
        EXPECT_EQ(read_whole(home.log_file()).find(service::token), std::string::npos);
        EXPECT_EQ(program.error_output().find(service::token), std::string::npos);
        EXPECT_EQ(read_whole(home.settings_file()).find(service::token), std::string::npos);
    }

    // The next start reads the token and checks the pairing with it at once.
    {
        site.route("GET", "/", HttpResponse::html(std::string(status_page)));
        LogTail log(home.log_file());
        Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {}, env);
        auto seen = report(site, program, 1);
        ASSERT_TRUE(seen.is_object()) << program.error_output() << log.text();
        EXPECT_EQ(seen["value"]["paired"], true) << seen.dump();
        EXPECT_TRUE(log.wait_for(fmt::format("INFO  workstation API {}, paired: true\n", service.base()), program))
            << log.text();
        ASSERT_TRUE(service.wait_for(service::workstation_self, 1, std::chrono::seconds(60)));
        EXPECT_EQ(service.requests(service::workstation_self)[0].header("x-workstation-token"),
                  std::string(service::token));
        EXPECT_EQ(service.requests(service::pair).size(), 1u);
        EXPECT_EQ(read_whole(home.log_file()).find(service::token), std::string::npos);
        EXPECT_EQ(program.error_output().find(service::token), std::string::npos);
    }
}

}  // namespace
}  // namespace zelmar::testing
