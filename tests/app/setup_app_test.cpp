/*
 * Tests setup_app, which takes the TestApp's owner and SetupValues. It wires up the permission
 * sets, offline cache, workstation, notifications, updates, menu, tray and link listening, and the
 * main window comes last. Each test builds the app with the deep-link and notification plugins,
 * sometimes adds the command dispatcher, and controls the environment with ScopedEnv. It then
 * inspects the app's state objects, the fake backend's windows, menu and tray, the replies to
 * invoked commands, and the recorded log lines. Work that setup starts off the main thread is
 * awaited with run_until or the logger's wait_for, never assumed done when setup returns.
 */
#include "app/setup_app.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "bridge/dispatcher.h"
#include "bridge/page_events.h"
#include "fakes/fake_services.h"
#include "fakes/recording_logger.h"
#include "fakes/scoped_env.h"
#include "fakes/temp_folder.h"
#include "fakes/test_app.h"
#include "framework/deep_link.h"
#include "menu/app_menu.h"
#include "notifications/notifications.h"
#include "offline_cache/offline_cache.h"
#include "tray/tray.h"
#include "updates/updates.h"
#include "workstation/workstation.h"

namespace zelmar::app {
namespace {

using testing::TempFolder;
using testing::TestApp;

// The builder with the link handler registering into `home`, and toasts
// that record.
framework::AppBuilder with_deep_links(const TempFolder& home,
                                      std::shared_ptr<fakes::FakeToasts> toasts = std::make_shared<fakes::FakeToasts>())
{
    // The data and config folders point into the temporary home, so the handler's desktop entry is
    // written there.
    framework::AppBuilder builder;
    builder.plugin(std::make_shared<framework::DeepLinks>(framework::DeepLinkOptions{
        .data_folder = home / "data",
        .config_folder = home / "config",
        .program = std::vector<std::string>{"/usr/bin/zelmar-desktop"},
    }));
    // The toasts are moved in; a caller that keeps its own shared pointer can still inspect them
    // afterwards.
    builder.plugin(framework::notification_plugin(std::move(toasts)));
    return builder;
}

SetupValues values_for(std::string_view site, bool show_window)
{
    // auto_pair is on here, and a test that needs it off changes the returned values.
    return {.site = *Url::parse(site), .auto_pair = true, .show_window = show_window};
}

TEST(SetupApp, AddsThePermissionSetsThenOpensTheMainWindowLast)
{
    // Runs once with the window shown and once hidden; every check other than visibility must hold
    // both ways.
    for (bool show : {true, false}) {
        SCOPED_TRACE(show);
        TempFolder home;
        TestApp t("https://app.zelmar.be/", {}, with_deep_links(home));
        ASSERT_TRUE(setup_app(t.owner(), values_for("https://app.zelmar.be/", show)));
        // The link handler's entry is written off the main thread.
        const auto entry_file = home / "data" / "applications" / "be.zelmar.desktop.desktop";
        std::string entry;
        // Polls until the entry names the scheme handler, since it appears only after setup
        // returns; the last content read is printed on failure.
        EXPECT_TRUE(t.backend->run_until([&] {
            entry = std::filesystem::exists(entry_file) ? testing::read_file(entry_file) : "";
            return entry.find("x-scheme-handler/be.zelmar.desktop") != std::string::npos;
        })) << entry;
        ASSERT_EQ(t.backend->window_labels(), std::vector<std::string>{"main"});
        auto* main = t.backend->window("main");
        // The main window loads the bundled start page, not the site's address.
        EXPECT_EQ(main->current_url, "zelmar://app.zelmar.invalid/index.html");
        EXPECT_EQ(main->visible, show);

        // The sets are in force: the start page in "main" reaches the
        // dispatcher for the cache read only; a page of the site reaches it
        // for everything, one of another origin for nothing.
        auto read = main->invoke("offline_cache_read", {}, {.page_url = "zelmar://app.zelmar.invalid/index.html"});
        auto pair = main->invoke("pair_workstation", {}, {.page_url = "zelmar://app.zelmar.invalid/index.html"});
        auto site = main->invoke("workstation_status", {}, {.page_url = "https://app.zelmar.be/agenda"});
        auto other = main->invoke("workstation_status", {}, {.page_url = "https://evil.example/"});
        // Waits for all four replies. This builder has no dispatcher, so a command the sets allow
        // answers "not found" and one they refuse answers "not allowed by ACL". The error text
        // therefore shows which calls got through.
        t.backend->run_until([&] { return read->done && pair->done && site->done && other->done; });
        EXPECT_EQ(read->error, "Command offline_cache_read not found");
        EXPECT_EQ(pair->error, "Command pair_workstation not allowed by ACL");
        EXPECT_EQ(site->error, "Command workstation_status not found");
        EXPECT_EQ(other->error, "Command workstation_status not allowed by ACL");
    }
}

TEST(SetupApp, OpensTheOfflineCacheOfTheApiBaseAddress)
{
    TempFolder home;
    testing::ScopedEnv env;
    // XDG_DATA_HOME points into the temporary home, and the API variable is unset, so the cache's
    // folder comes out under home/data.
    env.set("XDG_DATA_HOME", (home / "data").string()).unset("ZELMAR_API_URL");
    TestApp t("https://app.zelmar.be/agenda", {}, with_deep_links(home));
    auto& logger = testing::recording_logger();
    // take drains older records, so wait_for matches only a line logged by this setup.
    logger.take();
    ASSERT_TRUE(setup_app(t.owner(), values_for("https://app.zelmar.be/agenda", true)));
    auto cache = t.app().try_state<offline_cache::OfflineCache>();
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->path().parent_path(), home / "data" / "Zelmar");
    // Read off the main thread.
    EXPECT_TRUE(logger.wait_for("offline cache present: false"));
}

TEST(SetupApp, CreatesTheWorkstationForTheApiAddressAndItsStatusReachesThePages)
{
    TempFolder home;
    testing::ScopedEnv env;
    // A service that refuses connections: the pairing check that starts at
    // once finds nobody there.
    env.set("XDG_DATA_HOME", (home / "data").string()).set("ZELMAR_API_URL", "http://127.0.0.1:9/");
    TestApp t("https://app.zelmar.be/agenda", {}, with_deep_links(home));
    // A token stored under the API address, without its trailing slash, makes the station report
    // paired.
    ASSERT_TRUE(t.credentials->set("be.zelmar.desktop", "http://127.0.0.1:9", "wst-1"));
    auto& logger = testing::recording_logger();
    logger.take();
    auto values = values_for("https://app.zelmar.be/agenda", true);
    // auto_pair set to false must show up in the station's status.
    values.auto_pair = false;
    ASSERT_TRUE(setup_app(t.owner(), values));
    auto station = t.app().try_state<workstation::Workstation>();
    ASSERT_TRUE(station);
    // The token is read off the main thread; the status it gives is told
    // before the line is logged.
    ASSERT_TRUE(logger.wait_for("workstation API http://127.0.0.1:9, paired: true"));
    EXPECT_TRUE(station->status().paired);
    EXPECT_FALSE(station->status().auto_pair);

    auto* main = t.backend->window("main");
    // Flushes the events queued by setup and clears the scripts, so only the reader-count change
    // is seen.
    t.backend->run_pending();
    main->scripts.clear();
    station->set_reader_count(1);
    t.backend->run_pending();
    // The whole status goes out as one workstation page event, with the new reader count and the
    // other fields as they were.
    EXPECT_EQ(main->scripts,
              std::vector<std::string>{bridge::page_event_script(
                  bridge::PageEvent::Workstation,
                  R"({"paired":true,"autoPair":false,"workstationId":null,"name":null,"readers":1,"printers":[]})")});
}

TEST(SetupApp, CreatesTheNotificationsAndTakesTheToastClicks)
{
    TempFolder home;
    testing::ScopedEnv env;
    // With the API variable unset, the notifications take the site as their base, without its
    // trailing slash.
    env.unset("ZELMAR_API_URL");
    auto toasts = std::make_shared<fakes::FakeToasts>();
    auto builder = with_deep_links(home, toasts);
    // With the dispatcher installed, commands from allowed pages reach the services.
    builder.invoke_handler(bridge::dispatch_command);
    TestApp t("https://app.zelmar.be/", {}, std::move(builder));
    testing::recording_logger().take();
    ASSERT_TRUE(setup_app(t.owner(), values_for("https://app.zelmar.be/", true)));
    auto notifications = t.app().try_state<notifications::Notifications>();
    ASSERT_TRUE(notifications);
    EXPECT_EQ(notifications->api_base(), "https://app.zelmar.be");
    // Setup hands a click handler to the toasts.
    EXPECT_TRUE(toasts->has_handler());
    EXPECT_TRUE(testing::recording_logger().wait_for("notifications registered: false"));

    // The page commands reach it.
    auto status = t.backend->window("main")->invoke("notifications_status", {}, {.page_url = "https://app.zelmar.be/"});
    t.backend->run_until([&] { return status->done; });
    EXPECT_TRUE(status->ok);
    EXPECT_EQ(status->text, R"({"registered":false,"practitionerId":null,"language":null,"showNames":true})");
}

TEST(SetupApp, WithoutAnUpdateKeyTheUpdateCommandsSayUnavailable)
{
    TempFolder home;
    auto builder = with_deep_links(home);
    builder.invoke_handler(bridge::dispatch_command);
    TestApp t("https://app.zelmar.be/", {}, std::move(builder));
    testing::recording_logger().take();
    ASSERT_TRUE(setup_app(t.owner(), values_for("https://app.zelmar.be/", true)));
    auto updates = t.app().try_state<updates::Updates>();
    ASSERT_TRUE(updates);
    // TestApp gets no update key here, so the updates have no endpoint.
    EXPECT_FALSE(updates->endpoint());
    // Counts that line under the updates target; it must be logged exactly once.
    int said = 0;
    for (auto& record : testing::recording_logger().take())
        said += record.target == "zelmar_desktop::updates" &&
                record.message == "updates: this build has no update key, it never checks";
    EXPECT_EQ(said, 1);

    auto* main = t.backend->window("main");
    auto status = main->invoke("update_status", {}, {.page_url = "https://app.zelmar.be/agenda"});
    auto install = main->invoke("install_update", {}, {.page_url = "https://app.zelmar.be/agenda"});
    t.backend->run_until([&] { return status->done && install->done; });
    ASSERT_TRUE(status->ok) << status->error;
    EXPECT_EQ(status->value, nlohmann::json::parse(R"({"state":"unavailable","current":"0.1.0","version":null})"));
    // Installing is refused outright with the reason, not reported as a failed check.
    EXPECT_EQ(install->error, "this build has no update key");
}

TEST(SetupApp, WithAnUpdateKeyTheFeedHangsUnderTheApiAddressAndIsCheckedAtOnce)
{
    TempFolder home;
    testing::ScopedEnv env;
    // A loopback address on http: the check fails at once, before any request.
    env.set("ZELMAR_API_URL", "http://127.0.0.1:9/");
    // The fourth TestApp argument is the update key.
    TestApp t("https://app.zelmar.be/", {}, with_deep_links(home), "a key");
    testing::recording_logger().take();
    ASSERT_TRUE(setup_app(t.owner(), values_for("https://app.zelmar.be/", true)));
    auto updates = t.app().try_state<updates::Updates>();
    ASSERT_TRUE(updates);
    ASSERT_TRUE(updates->endpoint());
    // The feed's path is appended to the API address.
    EXPECT_EQ(updates->endpoint()->href(), "http://127.0.0.1:9/api/v1/desktop/latest.json");
    // Waits for the check that setup starts, which fails because the address is plain http.
    t.backend->run_until([&] { return updates->status().state == updates::UpdateState::Failed; });
    EXPECT_EQ(updates->status().state, updates::UpdateState::Failed);
    bool said = false;
    for (auto& record : testing::recording_logger().take())
        said |= record.message == "updates: check failed: The configured updater endpoint must use a secure "
                                  "protocol like `https`.";
    EXPECT_TRUE(said);

    // Every change of the update state reaches the pages as its event (the
    // check's own may still be on their way, and may show the same state).
    auto* main = t.backend->window("main");
    updates->set_update_state(updates::UpdateState::Ready, "0.2.0");
    t.backend->run_pending();
    const auto ready =
        bridge::page_event_script(bridge::PageEvent::Update, R"({"state":"ready","current":"0.1.0","version":"0.2.0"})");
    EXPECT_GE(std::ranges::count(main->scripts, ready), 1);
}

TEST(SetupAppDeathTest, ARefusedApiAddressEndsTheProgramBeforeAnyWindow)
{
    // The threadsafe style starts the test program afresh for the child, so the app's threads are
    // not forked midway.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempFolder home;
    // The child must exit with setup_end_exit_code and write this line to stderr. A plain http
    // address on a non-loopback host ends the program, unlike the loopback address used above.
    EXPECT_EXIT(
        {
            testing::ScopedEnv env;
            env.set("ZELMAR_API_URL", "http://api.zelmar.be/");
            TestApp t("https://app.zelmar.be/", {}, with_deep_links(home));
            (void)setup_app(t.owner(), values_for("https://app.zelmar.be/", true));
        },
        ::testing::ExitedWithCode(setup_end_exit_code),
        "the workstation cannot start: refusing a non-HTTPS API address: http://api.zelmar.be\n");
}

TEST(SetupApp, InstallsTheMenuAndBuildsTheTrayBeforeTheMainWindow)
{
    TempFolder home;
    TestApp t("https://app.zelmar.be/", {}, with_deep_links(home));
    ASSERT_TRUE(setup_app(t.owner(), values_for("https://app.zelmar.be/", false)));
    ASSERT_NE(t.backend->menu(), nullptr);
    EXPECT_TRUE(t.app().try_state<menu::WindowMenu>());
    auto* tray = t.backend->tray(tray::tray_id);
    ASSERT_NE(tray, nullptr);
    // The tray menu has 13 entries; the tests below check entries 0, 3 and 11.
    EXPECT_EQ(tray->menu.items.size(), 13u);
    EXPECT_TRUE(t.app().try_state<tray::TrayItems>());
    // The workstation's first status arrives through pending work, so it is flushed before the
    // first entry is read.
    t.backend->run_pending();
    EXPECT_EQ(tray->menu.items[0].text, "Not paired yet") << "the workstation's status at once";
    EXPECT_EQ(tray->tooltip, "Zelmar · Not paired yet");
    // Every change of the workstation's status reaches the tray.
    t.app().state<workstation::Workstation>()->set_last_line("09:05: printed");
    t.backend->run_pending();
    EXPECT_EQ(tray->menu.items[3].text, "09:05: printed");
    // And every change of the update's state reaches its entry.
    t.app().state<updates::Updates>()->set_update_state(updates::UpdateState::Ready, "1.2.0");
    t.backend->run_pending();
    EXPECT_EQ(tray->menu.items[11].text, "Restart to update to 1.2.0");
    EXPECT_TRUE(tray->menu.items[11].enabled);

    // The main window, hidden as it is, has its entry once the rebuild ran.
    t.backend->run_pending();
    // A copy of the model, so it is fetched again after the title changes.
    auto model = t.backend->menu()->model;
    // The window submenu must exist. The hidden main window is its last entry, shown with the
    // default title.
    const auto& entries = framework::find_item(model, menu::window_submenu_id)->items;
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().id, "window:main");
    EXPECT_EQ(entries.back().text, "Zelmar");

    // A title that changes reaches the Window menu too.
    t.backend->window("main")->document_title("Agenda");
    t.backend->run_pending();
    model = t.backend->menu()->model;
    EXPECT_EQ(framework::find_item(model, "window:main")->text, "Agenda");
}

TEST(SetupApp, ListensForLinksThatReachTheRunningProgram)
{
    TempFolder home;
    TestApp t("https://app.zelmar.be/", {}, with_deep_links(home));
    ASSERT_TRUE(setup_app(t.owner(), values_for("https://app.zelmar.be/", false)));
    auto* main = t.backend->window("main");
    main->scripts.clear();
    // Emits the deep-link event as another instance's link would. The listener that setup
    // installed shows the window and sends the code to the page as a social event.
    t.app().emit(framework::deep_link_event, R"(["be.zelmar.desktop://auth/social?code=abc"])");
    t.backend->run_pending();
    EXPECT_TRUE(main->visible);
    EXPECT_EQ(main->scripts, std::vector<std::string>{bridge::page_event_script(bridge::PageEvent::Social,
                                                                                R"({"code":"abc"})")});
}

TEST(SetupApp, FailuresComeBackAsTheSetUpError)
{
    TempFolder home;
    {
        TestApp t("https://app.zelmar.be/", {}, with_deep_links(home));
        // Each key of failures names a backend operation, which then fails with the given text.
        t.backend->failures["create_window"] = "no display";
        auto done = setup_app(t.owner(), values_for("https://app.zelmar.be/", true));
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text, "no display");
    }
    // The menu and the tray fail before the main window is made, so no window is left.
    for (auto failing : {"set_menu", "create_tray"}) {
        SCOPED_TRACE(failing);
        TestApp t("https://app.zelmar.be/", {}, with_deep_links(home));
        t.backend->failures[failing] = "no desktop";
        auto done = setup_app(t.owner(), values_for("https://app.zelmar.be/", true));
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text, "no desktop");
        EXPECT_TRUE(t.backend->window_labels().empty());
    }
    {
        // A site without an origin of its own gives no page pattern, and the
        // framework refuses the set; no window is made.
        TestApp t("mailto:desk@zelmar.be", {}, with_deep_links(home));
        auto done = setup_app(t.owner(), values_for("mailto:desk@zelmar.be", true));
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text, "permission set site: null/* is not a URL pattern");
        EXPECT_TRUE(t.backend->window_labels().empty());
    }
}

TEST(SetupApp, ALinkHandlerThatCannotBeRegisteredIsOnlyLogged)
{
    TempFolder home;
    // A folder where the handler's desktop entry should be.
    std::filesystem::create_directories(home / "data" / "applications" / "be.zelmar.desktop.desktop" / "blocked");
    TestApp t("https://app.zelmar.be/", {}, with_deep_links(home));
    auto& logger = testing::recording_logger();
    logger.take();
    ASSERT_TRUE(setup_app(t.owner(), values_for("https://app.zelmar.be/", true)));
    // A failed registration does not stop setup, and the main window still exists.
    EXPECT_TRUE(t.app().window("main")) << "the start goes on to the main window";
    // The registration runs off the main thread, beside the window.
    const std::string_view refused = "be.zelmar.desktop:// not registered: ";
    // The refusal is logged from another thread, so the test polls until it appears.
    EXPECT_TRUE(t.backend->run_until([&] {
        return std::ranges::any_of(logger.records(), [&](const auto& record) { return record.message.starts_with(refused); });
    }));
    auto records = logger.take();
    // Keeps only the app's own target, so lines from other targets do not affect the count.
    std::erase_if(records, [](const auto& record) { return record.target != "zelmar_desktop"; });
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "zelmar_desktop");
    EXPECT_TRUE(records[0].message.starts_with(refused)) << records[0].message;
}

}  // namespace
}  // namespace zelmar::app
