// The real program on a desktop whose keyring is locked and whose unlock
// prompt nobody answers: a bus of its own holds a Secret Service that asks
// for the prompt and never completes it. The start reads the offline cache's
// key through that service, and must not wait for it.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_real/site_reports.h"
#include "support/http_server.h"
#include "support/private_bus.h"
#include "support/program.h"
#include "support/secret_service_fake.h"

namespace zelmar::testing {
namespace {

TEST(RealLockedKeyring, TheWindowAndTheSiteComeWhileTheUnlockPromptWaits)
{
    PrivateBus bus;
    LockedSecretService keyring(bus.address());
    ProgramHome home;
    HttpServer site;
    site.route("GET", "/", HttpResponse::html(R"HTML(<!doctype html><meta charset="utf-8"><title>Agenda</title>
<script>fetch("/report", { method: "POST", body: JSON.stringify({ desktop: typeof window.zelmarDesktop }) });</script>)HTML"));
    site.route("POST", "/report", HttpResponse::text("ok"));

    LogTail log(home.log_file());
    Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {},
                    {{"ZELMAR_SITE_URL", site.url("/")}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    // The start asked the keyring, which shows its prompt and never answers.
    ASSERT_TRUE(keyring.wait_prompted()) << program.error_output();
    auto seen = report(site, program);
    ASSERT_TRUE(seen.is_object()) << log.text() << program.error_output();
    EXPECT_EQ(seen, nlohmann::json({{"desktop", "object"}}));
    // The key could not be had: no cache, as for a store that cannot be reached.
    EXPECT_NE(log.text().find("INFO  offline cache present: false\n"), std::string::npos) << log.text();
    EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace zelmar::testing
