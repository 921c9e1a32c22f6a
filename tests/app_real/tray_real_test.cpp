// The real program's tray icon, as the desktop's tray host meets it on the
// private session bus: it registers with the watcher, shows its menu, and
// does what its icon and its entries are clicked for.

#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app_real/site_reports.h"
#include "app_real/x11_windows.h"
#include "core/settings_saves.h"
#include "support/fake_desktop_bus.h"
#include "support/fake_service.h"
#include "support/http_server.h"
#include "support/program.h"
#include "support/tray_client.h"

namespace zelmar::testing {
namespace {

// A site page that reports that it loaded, and, when `code` is given, pairs
// the computer with it first.
std::string site_page(std::optional<std::string_view> code = std::nullopt)
{
    std::string pair = code ? fmt::format("await window.zelmarDesktop.pairWorkstation(\"{}\");", *code) : "";
    return fmt::format(R"(<!doctype html><meta charset="utf-8"><title>Agenda</title>
<script>(async function () {{ try {{ {} }} finally {{ fetch("/report", {{ method: "POST", body: "{{}}" }}); }} }})();</script>)",
                       pair);
}

class RealProgramTray : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(windows.ok()) << "no X display: run under xvfb-run";
        // The site and the service share the origin, so the API base address
        // is the site's own.
        site.route("GET", "/", HttpResponse::html(site_page()));
        site.route("POST", "/report", HttpResponse::text("ok"));
    }

    std::map<std::string, std::optional<std::string>> env(std::string lang)
    {
        return {{"ZELMAR_SITE_URL", site.url("/")}, {"ZELMAR_API_URL", std::nullopt}, {"LANG", std::move(lang)}};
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
    FakeService service;
    HttpServer& site = service.server();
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
    EXPECT_EQ(tray_menu_lines(layout->second), unpaired_tray_menu_lines("Not paired yet"));
    EXPECT_EQ(item->tooltip, "Zelmar · Not paired yet");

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

// Counts the writes of one file in a folder as they land: a file replaced
// whole (renamed over it) or written in place and closed.
class FileWrites {
public:
    explicit FileWrites(const std::filesystem::path& file)
        : m_name(file.filename().string()), m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (m_fd >= 0)
            m_watch = inotify_add_watch(m_fd, file.parent_path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~FileWrites()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    FileWrites(const FileWrites&) = delete;
    FileWrites& operator=(const FileWrites&) = delete;

    bool ok() const { return m_watch >= 0; }

    // The writes seen so far.
    std::size_t count()
    {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t got = read(m_fd, buffer, sizeof buffer);
            if (got <= 0)
                return m_count;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && std::string_view(event->name) == m_name)
                    ++m_count;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    std::string m_name;
    int m_fd;
    int m_watch = -1;
    std::size_t m_count = 0;
};

TEST_F(RealProgramTray, AClickStormOnTheCheckItemWritesTheSettingsAFewTimesAndKeepsTheLastValue)
{
    Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {}, env("en_US.UTF-8"));
    ASSERT_TRUE(start(program));
    FileWrites writes(home.settings_file());
    ASSERT_TRUE(writes.ok());
    auto check = client->entry("Open the window at login");
    ASSERT_TRUE(check) << check.error().text;
    ASSERT_EQ(check->toggle_state, 1);

    // An odd number of clicks, each answered before the next goes out, as
    // fast as the host can send them.
    constexpr int clicks = 301;
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < clicks; ++i)
        ASSERT_TRUE(client->click(check->number)) << "click " << i;
    const auto took = std::chrono::steady_clock::now() - began;
    // Quit writes what still waits.
    ASSERT_TRUE(client->click("Quit Zelmar"));
    ASSERT_EQ(program.wait_exit(), 0) << program.error_output();

    EXPECT_NE(read_file(home.settings_file()).find("\"open_window_at_login\": false"), std::string::npos)
        << read_file(home.settings_file());
    // The first click at once, then at most one save each gap while the
    // clicks go on, and one on the way out.
    const auto most = 2 + static_cast<std::size_t>(took / SettingsSaves::gap) + 1;
    EXPECT_LE(writes.count(), most) << clicks << " clicks in "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST_F(RealProgramTray, TheStatusLinesFollowThePairing)
{
    site.route("GET", "/", HttpResponse::html(site_page("ab-cd1234")));
    Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {}, env("en_US.UTF-8"));
    ASSERT_TRUE(start(program));
    // The page paired before it reported; the menu had news since the start.
    auto paired = fmt::format("Paired as “{}”", service::workstation_name);
    auto shows_paired = [&] {
        auto entry = client->entry(paired);
        return entry && !entry->enabled;
    };
    for (std::size_t seen = 0; !shows_paired();) {
        ASSERT_TRUE(client->wait_layout_update(seen)) << program.error_output();
        seen = client->layout_updates();
    }
    EXPECT_TRUE(client->entry("Unpair this computer…").has_value());
    EXPECT_EQ(client->item().value().tooltip, "Zelmar · " + paired);
}

}  // namespace
}  // namespace zelmar::testing
