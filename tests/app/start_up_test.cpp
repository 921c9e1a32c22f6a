/*
 * Tests the desktop program's start-up in process: site-address parsing, which window labels have
 * their state tracked, and the whole start from command-line arguments to a running event loop on
 * a headless backend. The StartUp fixture gives each test its own home and XDG folders through the
 * real environment. The variables that start-up reads come instead from a map handed in through
 * EarlyInputs. A start goes through EarlyStart::run, then hand_over, then either prepare_start,
 * which a test builds and runs itself with build_and_run, or start_up with a desktop factory that
 * counts its calls and can be made to fail.
 */
#include "app/run_app.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/memory_credential_store.h"
#include <nlohmann/json.hpp>

#include "bridge/downloads_state.h"
#include "fakes/fake_services.h"
#include "fakes/recording_logger.h"
#include "framework/deep_link.h"
#include "framework/window_state.h"
#include "windows/web_windows.h"
#include "fakes/scoped_env.h"
#include "fakes/temp_folder.h"
#include "framework/headless/headless_backend.h"
#include "core/i18n/lang.h"
#include "core/settings.h"
#include "core/site.h"
#include "platform/instance_claim.h"
#include "windows/window_state_types.h"

namespace zelmar::app {
namespace {

namespace fs = std::filesystem;
using framework::headless::HeadlessBackend;
using testing::LoggedRecord;
using testing::read_file;
using testing::recording_logger;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::write_file;

// Each case pairs an environment value, or none, with either the href that site_address yields or
// its error text. An upper-case scheme comes back lower-cased, a bare host gains a trailing slash,
// and an unset value falls back to the built-in address. Failures share one prefix followed by a
// reason, such as port-out-of-range for port 99999 or host-missing for a scheme with nothing after
// it.
TEST(SiteAddress, TheVariableAsSetOrTheBuiltInAddress)
{
    struct Case {
        std::optional<std::string> value;
        std::string want;  // the address, or the failure text
    };
    const Case cases[] = {
        {std::nullopt, "https://app.zelmar.be/"},
        {"\xff\xfe", "https://app.zelmar.be/"},
        {"https://zelmar.example/agenda?x=1", "https://zelmar.example/agenda?x=1"},
        {"https://zelmar.example", "https://zelmar.example/"},
        {"HTTP://127.0.0.1:5173", "http://127.0.0.1:5173/"},
        {"mailto:desk@zelmar.be", "mailto:desk@zelmar.be"},
        {"", "ZELMAR_SITE_URL must be an absolute URL: missing-scheme-non-relative-URL"},
        {"app.zelmar.be", "ZELMAR_SITE_URL must be an absolute URL: missing-scheme-non-relative-URL"},
        {"/agenda", "ZELMAR_SITE_URL must be an absolute URL: missing-scheme-non-relative-URL"},
        {"https://", "ZELMAR_SITE_URL must be an absolute URL: host-missing"},
        {"https://zelmar.example:99999/", "ZELMAR_SITE_URL must be an absolute URL: port-out-of-range"},
        {"https://exa mple.be/", "ZELMAR_SITE_URL must be an absolute URL: domain-invalid-code-point"},
    };
    for (const auto& c : cases) {
        // Tags any failure with the input, and shows a fixed marker when the value is unset.
        SCOPED_TRACE(c.value.value_or("(not set)"));
        // Comparing a single string for both outcomes lets one table hold successes and failures
        // alike.
        auto got = site_address(c.value);
        EXPECT_EQ(got ? got->href() : got.error().text, c.want);
    }
}

// Only the exact label main has its window state tracked. A different case, a digit suffix,
// surrounding spaces, another label and the empty label all return false.
TEST(TrackWindowState, OnlyTheMainWindow)
{
    EXPECT_TRUE(track_window_state("main"));
    for (auto label : {"Main", "main2", " main", "main ", "w1", ""})
        EXPECT_FALSE(track_window_state(label)) << label;
}

// A start in a home of its own, with the environment that start-up reads.
class StartUp : public ::testing::Test {
protected:
    // Points HOME and the XDG folders into the test's temporary home, so settings, the autostart
    // entry and the instance socket all land there. LANGUAGE is removed and LC_ALL is fixed to
    // Belgian French, so start-up picks French, as a later test checks. Only the runtime folder is
    // created here; the other folders are left for start-up to make.
    void SetUp() override
    {
        env.set("HOME", (home / "home").string())
            .set("XDG_DATA_HOME", (home / "data").string())
            .set("XDG_CONFIG_HOME", (home / "config").string())
            .set("XDG_RUNTIME_DIR", (home / "run").string())
            .unset("LANGUAGE")
            .set("LC_ALL", "fr_BE.UTF-8");
        fs::create_directories(home / "run");
        // Draining the shared recording logger drops records left by earlier tests, so each test's
        // take() holds only its own start's records.
        recording_logger().take();
    }

    // Start-up reads its variables through this lookup over the fixture's map rather than the
    // process environment, so a test sets ZELMAR_SITE_URL by writing to the map. The logging
    // starter only makes sure the recording logger exists, and reports an empty log path.
    EarlyInputs inputs(std::vector<std::string> args)
    {
        return {
            .environment = [this](std::string_view name) -> std::optional<std::string> {
                auto it = variables.find(std::string(name));
                return it == variables.end() ? std::nullopt : std::optional<std::string>(it->second);
            },
            .args = std::move(args),
            .start_logging = [] {
                recording_logger();
                return fs::path();
            },
        };
    }

    // Each call of the returned factory adds one to backends_made, so tests can show that no
    // desktop was asked for. With backend_failure set, the factory fails with that text. Otherwise
    // it hands out the fixture's shared headless backend and fakes, plus a fresh in-memory
    // credential store.
    DesktopFactory make_desktop()
    {
        return [this](const framework::Context&) -> Result<Desktop> {
            ++backends_made;
            if (backend_failure)
                return fail(*backend_failure);
            return Desktop{.backend = backend, .dialogs = dialogs, .toasts = toasts, .opener = opener, .credentials = std::make_shared<platform::MemoryCredentialStore>()};
        };
    }

    // The start as the executable runs it: the early start, handed over.
    std::expected<LaunchedStart, int> launch(std::vector<std::string> args)
    {
        // An early failure already carries the process exit code, which is passed on unchanged.
        auto early = EarlyStart::run(inputs(std::move(args)));
        if (!early)
            return std::unexpected(early.error());
        return std::move(*early).hand_over();
    }

    // Stops after prepare_start, so a test can inspect the log, the settings file and the
    // autostart entry before anything is built.
    std::expected<PreparedStart, int> prepare(std::vector<std::string> args = {"/usr/bin/zelmar-desktop"})
    {
        auto launched = launch(std::move(args));
        if (!launched)
            return std::unexpected(launched.error());
        return prepare_start(std::move(*launched));
    }

    int start(std::vector<std::string> args = {"/usr/bin/zelmar-desktop"})
    {
        // An early failure's code is returned as it is. Otherwise start_up builds the desktop
        // through make_desktop and returns its exit code.
        auto launched = launch(std::move(args));
        if (!launched)
            return launched.error();
        return start_up(std::move(*launched), make_desktop());
    }

    // Where start-up keeps its settings and the autostart entry under the test's XDG folders.
    // Tests read these paths, or block them with folders.
    fs::path settings_file() const { return home / "data" / "Zelmar" / "desktop-settings.json"; }
    fs::path autostart_entry() const { return home / "config" / "autostart" / "be.zelmar.desktop.desktop"; }

    void save(const Settings& settings) { ASSERT_TRUE(save_settings_to(settings_file(), settings)); }

    // Builds what prepare made, runs the loop until the set-up step
    // and the work queued before it have run, and gives the loop's code.
    int build_and_run(PreparedStart prepared, std::function<void(framework::AppHandle&)> then = {})
    {
        // These stand in for what the desktop factory supplies in start_up: an in-memory
        // credential store here and the fake toast service below.
        prepared.builder.manage<platform::CredentialStore>(std::make_shared<platform::MemoryCredentialStore>());
        // The set-up step would check the service's real update feed.
        prepared.context.plugins["updater"]["pubkey"] = "";
        // The set-up step hands the toast service its click handler.
        prepared.builder.plugin(framework::notification_plugin(toasts));
        // On a failed build the test is marked failed and -1 is returned, so the caller's check on
        // the code fails too.
        auto app = prepared.builder.build(backend, std::move(prepared.context));
        EXPECT_TRUE(app) << app.error().text;
        if (!app)
            return -1;
        auto handle = app->handle();
        // The task gets its own copy of the handle. Calling exit(0) after the callback ends the
        // loop, so every test returns once its checks inside the app have run.
        handle.post([handle, then = std::move(then)]() mutable {
            if (then)
                then(handle);
            handle.exit(0);
        });
        return app->run();
    }

    TempFolder home;
    ScopedEnv env;
    std::map<std::string, std::string> variables;
    // One headless backend is shared by the desktop factory and build_and_run, and tests inspect
    // its windows. A test that starts several times replaces it, so each start sees a fresh one.
    std::shared_ptr<HeadlessBackend> backend = std::make_shared<HeadlessBackend>();
    std::shared_ptr<fakes::FakeDialogs> dialogs = std::make_shared<fakes::FakeDialogs>();
    std::shared_ptr<fakes::FakeToasts> toasts = std::make_shared<fakes::FakeToasts>();
    std::shared_ptr<fakes::FakeOpener> opener = std::make_shared<fakes::FakeOpener>();
    // When set, the desktop factory fails with this text instead of making a desktop.
    std::optional<std::string> backend_failure;
    // Counts desktop factory calls. It stays zero when a start ends or hands over early.
    int backends_made = 0;
};

// Each unparsable value must end the start with code 101 and a single line on standard error. This
// happens before logging starts, before any desktop is made and before the autostart entry is
// written.
TEST_F(StartUp, ASiteTextThatDoesNotParseEndsTheStartBeforeTheLog)
{
    for (auto value : {"", "zelmar", "https://"}) {
        SCOPED_TRACE(value);
        variables["ZELMAR_SITE_URL"] = value;
        ::testing::internal::CaptureStderr();
        int code = start();
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, 101);
        EXPECT_TRUE(err.starts_with("ZELMAR_SITE_URL must be an absolute URL: ")) << err;
        EXPECT_TRUE(err.ends_with("\n"));
        EXPECT_TRUE(recording_logger().take().empty()) << "the message goes to standard error only";
        EXPECT_EQ(backends_made, 0);
        EXPECT_FALSE(fs::exists(autostart_entry())) << "nothing after the site address runs";
    }
}

// The factory's failure text is wrapped in a fixed prefix on standard error, and the exit code is
// 101, the same as for a bad site address.
TEST_F(StartUp, ABackendThatCannotBeMadeEndsTheStart)
{
    backend_failure = "cannot open display";
    ::testing::internal::CaptureStderr();
    int code = start();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "error while building the Zelmar desktop app: cannot open display\n");
    EXPECT_EQ(code, 101);
}

// With the default site and no --autostart argument, the loading line says at login: false. With
// no earlier registration, preparation writes the autostart entry carrying --autostart and saves
// autostart_registered. The running app's settings state agrees.
TEST_F(StartUp, LogsTheLoadingLineThenRegistersStartAtLogin)
{
    auto prepared = prepare();
    ASSERT_TRUE(prepared);
    std::vector<LoggedRecord> want = {
        {log::Level::Info, "zelmar_desktop", "zelmar-desktop 0.1.0 loading https://app.zelmar.be/ (at login: false)"},
    };
    EXPECT_EQ(recording_logger().take(), want);

    // Registered once, and the flag saved.
    auto entry = read_file(autostart_entry());
    EXPECT_NE(entry.find("--autostart"), std::string::npos) << entry;
    EXPECT_TRUE(load_settings_from(settings_file()).autostart_registered);

    ASSERT_EQ(build_and_run(std::move(*prepared), [](framework::AppHandle& app) {
                  EXPECT_TRUE(app.state<SettingsState>()->snapshot().autostart_registered);
              }),
              0);
}

// Saved settings that already record a registration make preparation skip the entry and leave the
// settings file byte for byte as it was. The --autostart argument turns the at-login flag to true,
// and the loopback address appears normalised with a trailing slash.
TEST_F(StartUp, AnEarlierRegistrationIsNotRepeated)
{
    save(Settings{.autostart_registered = true, .zoom = 1.5});
    auto before = read_file(settings_file());
    variables["ZELMAR_SITE_URL"] = "http://127.0.0.1:5173";
    auto prepared = prepare({"/usr/bin/zelmar-desktop", "--autostart"});
    ASSERT_TRUE(prepared);
    std::vector<LoggedRecord> want = {
        {log::Level::Info, "zelmar_desktop", "zelmar-desktop 0.1.0 loading http://127.0.0.1:5173/ (at login: true)"},
    };
    EXPECT_EQ(recording_logger().take(), want);
    EXPECT_FALSE(fs::exists(autostart_entry()));
    EXPECT_EQ(read_file(settings_file()), before);
}

// The folder makes writing the entry fail. A second log record reports it, and the settings file
// stays unchanged, so the flag stays false on disk and the next start tries again. The app's
// settings state also has it false.
TEST_F(StartUp, AFailedRegistrationIsLoggedAndTriedAgainNextTime)
{
    // A folder where the entry's file should be.
    fs::create_directories(autostart_entry() / "blocked");
    save(Settings{.zoom = 2.0});
    auto before = read_file(settings_file());
    auto prepared = prepare();
    ASSERT_TRUE(prepared);
    auto records = recording_logger().take();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[1].message.starts_with("start at login not set: ")) << records[1].message;
    EXPECT_EQ(records[1].target, "zelmar_desktop");
    EXPECT_EQ(read_file(settings_file()), before);
    build_and_run(std::move(*prepared), [](framework::AppHandle& app) {
        EXPECT_FALSE(app.state<SettingsState>()->snapshot().autostart_registered);
    });
}

// Here the entry is written but saving the flag fails. The second record reports the failed save,
// the entry exists, and the app's settings state still says registered.
TEST_F(StartUp, AFailedSaveAfterRegistrationKeepsTheFlagInMemory)
{
    // A folder where the settings file should be: reads as the defaults, and
    // cannot be written.
    fs::create_directories(settings_file() / "blocked");
    auto prepared = prepare();
    ASSERT_TRUE(prepared);
    auto records = recording_logger().take();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[1].message.starts_with("settings not saved: ")) << records[1].message;
    EXPECT_TRUE(fs::exists(autostart_entry()));
    build_and_run(std::move(*prepared), [](framework::AppHandle& app) {
        EXPECT_TRUE(app.state<SettingsState>()->snapshot().autostart_registered);
    });
}

// Checks each state object that preparation manages, and the main window: it is loaded from the
// app's own start page, visible, and carries the site address quoted in its init script. It also
// checks that the window-state plugin saves only main, even after an extra window has been opened.
TEST_F(StartUp, RegistersTheStateObjectsAndOpensTheMainWindow)
{
    save(Settings{.autostart_registered = true, .workstation_declined = true, .zoom = 1.25});
    variables["ZELMAR_SITE_URL"] = "https://zelmar.example/agenda";
    auto prepared = prepare();
    ASSERT_TRUE(prepared);
    int code = build_and_run(std::move(*prepared), [this](framework::AppHandle& app) {
        EXPECT_EQ(app.state<Site>()->url.href(), "https://zelmar.example/agenda");
        EXPECT_EQ(*app.state<i18n::Lang>(), i18n::Lang::Fr);
        EXPECT_DOUBLE_EQ(app.state<SettingsState>()->snapshot().zoom, 1.25);
        EXPECT_TRUE(app.state<SettingsState>()->snapshot().workstation_declined);
        auto zoom = app.state<windows::Zoom>();
        // The saved zoom of 1.25 is applied to main alone.
        EXPECT_EQ(zoom->by_label, (std::map<std::string, double, std::less<>>{{"main", 1.25}}));
        EXPECT_TRUE(app.state<windows::PendingDownloads>()->by_url.empty());
        EXPECT_TRUE(app.state<bridge::Downloads>()->files.empty());

        EXPECT_EQ(backend->window_labels(), std::vector<std::string>{"main"});
        auto* main = backend->window("main");
        EXPECT_EQ(main->current_url, "zelmar://app.zelmar.invalid/index.html");
        EXPECT_TRUE(main->visible);
        EXPECT_NE(main->init_script.find("\"https://zelmar.example/agenda\""), std::string::npos);

        // The plug-ins are in; the window state follows "main" alone.
        EXPECT_TRUE(app.try_state<framework::DeepLinks>());
        auto window_state = app.try_state<framework::WindowState>();
        ASSERT_TRUE(window_state);
        ASSERT_TRUE(windows::open_extra_window(app, *Url::parse("https://zelmar.example/help")));
        ASSERT_TRUE(window_state->save());
        // Parsed without exceptions, so a malformed file fails the assertion below instead of
        // throwing.
        auto saved = nlohmann::json::parse(read_file(window_state->file()), nullptr, false);
        ASSERT_TRUE(saved.is_object()) << read_file(window_state->file());
        EXPECT_EQ(saved.size(), 1u) << saved.dump();
        EXPECT_TRUE(saved.contains("main")) << saved.dump();
    });
    EXPECT_EQ(code, 0);
}

// A main window is created in every case, but under --autostart it stays hidden unless
// open_window_at_login is set. A start without the flag shows it, and so does --autostart=yes,
// which is not the exact flag.
TEST_F(StartUp, AStartAtLoginShowsTheMainWindowOnlyWhenTheSettingsSaySo)
{
    struct Case {
        std::vector<std::string> args;
        bool open_window_at_login;
        bool visible;
    };
    const Case cases[] = {
        {{"/usr/bin/zelmar-desktop", "--autostart"}, false, false},
        {{"/usr/bin/zelmar-desktop", "--autostart"}, true, true},
        {{"/usr/bin/zelmar-desktop"}, false, true},
        {{"/usr/bin/zelmar-desktop", "--autostart=yes"}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.args.size(), c.open_window_at_login));
        // A fresh backend for each case, so each case sees only the window its own start made.
        backend = std::make_shared<HeadlessBackend>();
        save(Settings{.open_window_at_login = c.open_window_at_login, .autostart_registered = true});
        auto prepared = prepare(c.args);
        ASSERT_TRUE(prepared);
        build_and_run(std::move(*prepared), [&](framework::AppHandle& app) {
            ASSERT_TRUE(app.window("main"));
            EXPECT_EQ(backend->window("main")->visible, c.visible);
        });
    }
}

// A claim made in the test plays the running instance. Each start then finds it, sends over its
// arguments, working folder and activation token, and exits 0 without making a desktop.
TEST_F(StartUp, ALaterStartHandsOverBeforeAnythingOfTheDesktopIsMade)
{
    // The running program, played by a claim of the program's instance.
    std::mutex mutex;
    std::condition_variable came;
    std::vector<platform::InstanceStart> starts;
    // Claiming the same runtime folder and id as the program makes the test the first instance.
    // The callback receives each later start's message off the test thread, hence the mutex and
    // the condition variable.
    auto running = platform::claim_instance(home / "run", "be.zelmar.desktop", platform::InstanceStart{{"first"}, "/", ""},
                                            [&](platform::InstanceStart later) {
                                                std::lock_guard lock(mutex);
                                                starts.push_back(std::move(later));
                                                came.notify_all();
                                            });
    ASSERT_TRUE(running) << running.error().text;
    ASSERT_TRUE(std::holds_alternative<platform::FirstInstance>(*running));
    save(Settings{.autostart_registered = true});

    // The token the desktop gave the start: Wayland's first, X11's else.
    struct Case {
        std::optional<std::string> xdg_activation_token, desktop_startup_id;
        std::string want;
    };
    const Case cases[] = {
        {"wayland-1", std::nullopt, "wayland-1"},
        {std::nullopt, "launcher-2_TIME77", "launcher-2_TIME77"},
        {"wayland-3", "launcher-3_TIME78", "wayland-3"},
        {std::nullopt, std::nullopt, ""},
    };
    const std::vector<std::string> args{"/usr/bin/zelmar-desktop", "be.zelmar.desktop://auth/social?code=1"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.want);
        ScopedEnv tokens;
        tokens.set("XDG_ACTIVATION_TOKEN", c.xdg_activation_token).set("DESKTOP_STARTUP_ID", c.desktop_startup_id);
        EXPECT_EQ(start(args), 0);
        std::unique_lock lock(mutex);
        // Waits for the i-th message, so each case checks its own start. The ten-second bound
        // keeps a lost message from hanging the test.
        ASSERT_TRUE(came.wait_for(lock, std::chrono::seconds(10), [&] { return starts.size() == i + 1; }));
        EXPECT_EQ(starts[i].argv, args);
        EXPECT_EQ(starts[i].cwd, fs::current_path().string());
        EXPECT_EQ(starts[i].activation_token, c.want);

        // Its own start-up ran up to the hand-over, as far as the settings
        // and start at login. (Threads of the apps that earlier tests built
        // may still log meanwhile: only the start's own targets count.)
        std::vector<LoggedRecord> want = {
            {log::Level::Info, "zelmar_desktop", "zelmar-desktop 0.1.0 loading https://app.zelmar.be/ (at login: false)"},
            {log::Level::Info, "zelmar_desktop::single_instance", "the program runs already; this start was handed to it"},
        };
        std::vector<LoggedRecord> records;
        for (auto& record : recording_logger().take())
            if (record.target == "zelmar_desktop" || record.target == "zelmar_desktop::single_instance")
                records.push_back(std::move(record));
        EXPECT_EQ(records, want);
    }
    // Across all four starts, the desktop factory was never called.
    EXPECT_EQ(backends_made, 0) << "no display, session bus or keyring was asked for";
}

// Three calls come from the main window's start page. The first is a command the permission set
// allows, the second one it does not list, and the third the allowed command carrying a made-up
// secret of 64 zeros. Each call fails with its own distinct error text.
TEST_F(StartUp, APageCommandIsRefusedUnlessAPermissionSetAllowsIt)
{
    save(Settings{.autostart_registered = true});
    auto prepared = prepare();
    ASSERT_TRUE(prepared);
    build_and_run(std::move(*prepared), [this](framework::AppHandle&) {
        auto* main = backend->window("main");
        auto start_page = "zelmar://app.zelmar.invalid/index.html";
        auto read = main->invoke("offline_cache_read", {}, {.page_url = start_page});
        auto pair = main->invoke("pair_workstation", {{"code", "ABC"}}, {.page_url = start_page});
        auto forged = main->invoke("offline_cache_read", {}, {.page_url = start_page, .secret = std::string(64, '0')});
        // The replies arrive asynchronously, so the headless loop runs until all three are done.
        backend->run_until([&] { return read->done && pair->done && forged->done; });
        // Allowed, and answered: no cache is stored yet.
        EXPECT_TRUE(read->ok) << read->error;
        EXPECT_TRUE(read->value.is_null());
        EXPECT_EQ(pair->error, "Command pair_workstation not allowed by ACL");
        EXPECT_EQ(forged->error, "IPC message refused");
    });
}

// With window creation failing, the set-up step fails inside run. The loop ends with a non-zero
// code and the error wrapped in set-up's prefix on standard error. The build is done by hand so
// that standard error is captured around run alone.
TEST_F(StartUp, AFailingSetUpStepEndsTheLoop)
{
    save(Settings{.autostart_registered = true});
    backend->failures["create_window"] = "no display";
    auto prepared = prepare();
    ASSERT_TRUE(prepared);
    prepared->builder.manage<platform::CredentialStore>(std::make_shared<platform::MemoryCredentialStore>());
    prepared->builder.plugin(framework::notification_plugin(toasts));
    // The set-up step would check the service's real update feed.
    prepared->context.plugins["updater"]["pubkey"] = "";
    auto app = prepared->builder.build(backend, std::move(prepared->context));
    ASSERT_TRUE(app);
    ::testing::internal::CaptureStderr();
    int code = app->run();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Failed to setup app: error encountered during setup hook: no display\n");
    EXPECT_NE(code, 0);
}

}  // namespace
}  // namespace zelmar::app
