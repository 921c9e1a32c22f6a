// The real program's tray icon, as the desktop's tray host meets it on the
// private session bus: it registers with the watcher, shows its menu, and
// does what its icon and its entries are clicked for.

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app_real/site_reports.h"
#include "app_real/x11_windows.h"
#include "support/fake_desktop_bus.h"
#include "support/http_server.h"
#include "support/program.h"
#include "support/tray_client.h"

namespace zelmar::testing {
namespace {

class RealProgramTray : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(windows.ok()) << "no X display: run under xvfb-run";
        site.route("GET", "/", HttpResponse::html(R"(<!doctype html><meta charset="utf-8"><title>Agenda</title>
<script>fetch("/report", { method: "POST", body: "{}" });</script>)"));
        site.route("POST", "/report", HttpResponse::text("ok"));
    }

    std::map<std::string, std::optional<std::string>> env(std::string lang)
    {
        return {{"ZELMAR_SITE_URL", site.url("/")}, {"LANG", std::move(lang)}};
    }

    // Starts the program and waits until its tray item registered and its
    // window shows the site.
    bool start(Program& program)
    {
        if (!report(site, program).is_object() || !windows.wait_shown("Agenda") || !watcher.wait_for(1)) {
            ADD_FAILURE() << program.error_output();
            return false;
        }
        client.emplace(watcher.registered()[0]);
        return true;
    }

    X11Windows windows;
    HttpServer site;
    ProgramHome home;
    FakeStatusNotifierWatcher watcher;
    std::optional<TrayClient> client;
};

TEST_F(RealProgramTray, TheItemShowsItsMenuAndItsIconBringsTheHiddenWindowBack)
{
    Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {}, env("en_US.UTF-8"));
    ASSERT_TRUE(start(program));
    auto item = client->item();
    ASSERT_TRUE(item) << item.error().text;
    EXPECT_EQ(item->id, "zelmar");
    EXPECT_FALSE(item->item_is_menu);
    EXPECT_GT(item->icon_width, 0) << "the program's window icon";
    EXPECT_EQ(item->icon_width, item->icon_height);

    auto layout = client->layout();
    ASSERT_TRUE(layout) << layout.error().text;
    auto lines = tray_menu_lines(layout->second);
    ASSERT_EQ(lines.size(), 13u) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
              (std::vector<std::string>{
                  "(off) No card reader connected",
                  "(off) No printer connected",
                  "(off) No card read yet",
                  "---",
                  "Open Zelmar",
                  lines[6],
                  "---",
                  "Open the window at login [x]",
                  "Open the log",
                  "---",
                  "(off) Zelmar 0.1.0",
                  "Quit Zelmar",
              }));
    EXPECT_TRUE(lines[0].starts_with("(off) ")) << "the pairing line only shows text";

    // Closing the window hides it; the icon and the menu bring it back.
    ASSERT_TRUE(windows.request_close("Agenda"));
    ASSERT_TRUE(windows.wait_shown("Agenda", false));
    ASSERT_TRUE(client->activate());
    EXPECT_TRUE(windows.wait_shown("Agenda")) << program.error_output();
    ASSERT_TRUE(windows.request_close("Agenda"));
    ASSERT_TRUE(windows.wait_shown("Agenda", false));
    ASSERT_TRUE(client->click("Open Zelmar"));
    EXPECT_TRUE(windows.wait_shown("Agenda")) << program.error_output();
    EXPECT_TRUE(program.running());
}

TEST_F(RealProgramTray, TheCheckItemWritesTheSettingAndQuitEndsTheProgram)
{
    Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {}, env("nl_BE.UTF-8"));
    ASSERT_TRUE(start(program));
    auto check = client->entry("Open het venster bij het aanmelden");
    ASSERT_TRUE(check) << check.error().text;
    EXPECT_EQ(check->toggle_state, 1);

    std::size_t seen = client->layout_updates();
    ASSERT_TRUE(client->click(check->number));
    ASSERT_TRUE(client->wait_layout_update(seen));
    EXPECT_EQ(client->entry("Open het venster bij het aanmelden").value().toggle_state, 0);
    // The entry's mark turns at once; the program writes the file right after.
    auto saved = [&] {
        return std::filesystem::exists(home.settings_file()) &&
               read_file(home.settings_file()).find("\"open_window_at_login\": false") != std::string::npos;
    };
    for (auto deadline = std::chrono::steady_clock::now() + 20s; !saved() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(saved()) << read_file(home.settings_file());

    ASSERT_TRUE(client->click("Stop Zelmar"));
    EXPECT_EQ(program.wait_exit(), 0) << program.error_output();
}

}  // namespace
}  // namespace zelmar::testing
