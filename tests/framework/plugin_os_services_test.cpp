// The framework's plug-ins reach the system only through the OS services
// they are handed: given forms of the test's own, they use what those answer
// and touch nothing of the user's folders.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "fakes/scoped_env.h"
#include "fakes/temp_folder.h"
#include "framework/deep_link.h"
#include "framework/headless/headless_backend.h"
#include "framework/single_instance.h"
#include "framework/updater.h"
#include "framework/window_state.h"
#include "platform/os_services.h"

namespace zelmar::framework {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempFolder;

// A first instance's listener that listens to nothing.
struct QuietListener final : platform::InstanceListener {
    // Returns an empty ReleasedClaim. This listener exists only so that claim_instance can report
    // a first instance.
    platform::ReleasedClaim release() override { return {}; }
};

// Forms that answer from the test's folder and note what was asked of them.
struct ScriptedSystem {
    // One recorded claim_instance call: the claim folder, the name and the start passed in.
    struct Claim {
        fs::path folder;
        std::string name;
        platform::InstanceStart start;
    };
    struct Started {
        fs::path executable;
        std::vector<std::string> argv;
    };

    // Each service is a lambda over `this`, so the returned OsServices must not outlive this
    // object. The folders come from the temp folder as data, config and run, and the running
    // program is the folder's zelmar-desktop.
    platform::OsServices forms()
    {
        return {
            .local_data_folder = [this] { return std::optional(folder / "data"); },
            .config_folder = [this] { return std::optional(folder / "config"); },
            .temp_folder = [this] { return folder / "run"; },
            .running_executable_path = [this] { return std::optional((folder / "zelmar-desktop").string()); },
            .current_start = [this] { return start; },
            .claim_instance =
                [this](const fs::path& claim_folder, std::string_view name, const platform::InstanceStart& ours,
                       platform::LaterStartHandler on_later_start) -> Result<platform::InstanceClaim> {
                // Records the call and keeps the later-start handler, so a test can deliver
                // another start through `later_starts`. `first_instance` decides whether the claim
                // reports a first instance or HandedOver.
                claims.push_back({claim_folder, std::string(name), ours});
                later_starts = std::move(on_later_start);
                if (!first_instance)
                    return platform::HandedOver{};
                return platform::FirstInstance{std::make_unique<QuietListener>()};
            },
            .register_url_schemes = [this](const platform::UrlSchemeRegistration& registration) -> Status {
                registrations.push_back(registration);
                return ok();
            },
            .start_process = [this](const fs::path& executable, const std::vector<std::string>& argv) -> Status {
                started.push_back({executable, argv});
                // When start_failure is set, the call fails with that text, but only after being
                // recorded, so the updater test sees the attempt in both cases.
                return start_failure ? fail(*start_failure) : ok();
            },
        };
    }

    TempFolder folder;
    // The start this instance reports: argv carrying a deep link, a working folder and an
    // activation token. The tests compare these against what the plug-ins pass on.
    platform::InstanceStart start{{"/opt/zelmar/zelmar-desktop", "be.zelmar.desktop://auth/social?code=7"},
                                  "/home/someone",
                                  "token-1"};
    bool first_instance = true;
    std::optional<std::string> start_failure;

    std::vector<Claim> claims;
    platform::LaterStartHandler later_starts;
    std::vector<platform::UrlSchemeRegistration> registrations;
    std::vector<Started> started;
};

class PluginOsServices : public ::testing::Test {
protected:
    // HOME and the XDG folders point into the empty `outside` folder. Any use of the system's own
    // folder lookup would leave files there and fail expect_outside_untouched.
    PluginOsServices()
    {
        // Where the system's own forms would read and write.
        environment.set("HOME", (outside / "home").string())
            .set("XDG_DATA_HOME", (outside / "data").string())
            .set("XDG_CONFIG_HOME", (outside / "config").string())
            .set("XDG_RUNTIME_DIR", (outside / "run").string());
    }

    Context context() const
    {
        Context context;
        context.identifier = "be.zelmar.desktop";
        context.product_name = "Zelmar";
        // Gives the deep-link plug-in its desktop schemes, which register_all later passes on in
        // the registration.
        context.plugins = {{"deep-link", {{"desktop", {{"schemes", {"be.zelmar.desktop"}}}}}}};
        return context;
    }

    // Nothing of the system's own folders was made or written.
    void expect_outside_untouched() const { EXPECT_TRUE(fs::is_empty(outside.path())); }

    TempFolder outside;
    ScopedEnv environment;
    ScriptedSystem system;
    std::shared_ptr<headless::HeadlessBackend> backend = std::make_shared<headless::HeadlessBackend>();
};

TEST_F(PluginOsServices, DeepLinksRegisterTheHandedProgramInTheHandedFolders)
{
    auto app = AppBuilder().plugin(std::make_shared<DeepLinks>(DeepLinkOptions{}, system.forms())).build(backend, context());
    ASSERT_TRUE(app) << app.error().text;
    auto links = app->state<DeepLinks>();

    // register_all makes one registration. The app id and name come from the context, while argv
    // and the data and config folders come from the handed services.
    ASSERT_TRUE(links->register_all());
    ASSERT_EQ(system.registrations.size(), 1u);
    const auto& registration = system.registrations.front();
    EXPECT_EQ(registration.app_id, "be.zelmar.desktop");
    EXPECT_EQ(registration.name, "Zelmar");
    EXPECT_EQ(registration.schemes, std::vector<std::string>{"be.zelmar.desktop"});
    EXPECT_EQ(registration.argv, std::vector<std::string>{(system.folder / "zelmar-desktop").string()});
    EXPECT_EQ(registration.data_folder, system.folder / "data");
    EXPECT_EQ(registration.config_folder, system.folder / "config");
    // The link of this start, as the handed start gives it.
    EXPECT_EQ(links->start_link(), "be.zelmar.desktop://auth/social?code=7");
    expect_outside_untouched();
}

TEST_F(PluginOsServices, WindowStateKeepsItsFileInTheHandedConfigurationFolder)
{
    auto state = std::make_shared<WindowState>(WindowStateOptions{}, system.forms());
    auto app = AppBuilder().plugin(state).build(backend, context());
    ASSERT_TRUE(app) << app.error().text;
    ASSERT_TRUE(app->create_window({.label = "main", .inner_size = {900, 700}, .position = Position{10, 20}}));

    // The path joins the handed config folder, the app identifier and .window-state.json.
    EXPECT_EQ(state->file(), system.folder / "config" / "be.zelmar.desktop" / ".window-state.json");
    ASSERT_TRUE(state->save());
    // save writes the file at that path, and nothing appears under `outside`.
    EXPECT_TRUE(fs::exists(state->file()));
    expect_outside_untouched();
}

TEST_F(PluginOsServices, SingleInstanceClaimsThroughTheHandedClaim)
{
    std::vector<std::vector<std::string>> received;
    auto plugin = std::make_shared<SingleInstance>(
        [&](AppHandle&, std::vector<std::string> argv, std::string) { received.push_back(std::move(argv)); },
        SingleInstanceOptions{}, system.forms());
    auto app = AppBuilder().plugin(plugin).build(backend, context());
    ASSERT_TRUE(app) << app.error().text;

    // Building the app makes exactly one claim. It is placed in the handed temp folder, named by
    // the app identifier, and passes the current start through unchanged.
    ASSERT_EQ(system.claims.size(), 1u);
    EXPECT_EQ(system.claims.front().folder, system.folder / "run");
    EXPECT_EQ(system.claims.front().name, "be.zelmar.desktop");
    EXPECT_EQ(system.claims.front().start.argv, system.start.argv);
    EXPECT_EQ(system.claims.front().start.cwd, "/home/someone");
    EXPECT_EQ(system.claims.front().start.activation_token, "token-1");

    // A later start that the handed claim delivers reaches the handler.
    system.later_starts(platform::InstanceStart{{"zelmar-desktop", "two"}, "/", ""});
    // The handler is reached only once the backend processes the delivered start, so the test
    // pumps the backend until an argv arrives. A start that never arrives fails this assertion.
    ASSERT_TRUE(backend->run_until([&] { return !received.empty(); }));
    EXPECT_EQ(received.front(), (std::vector<std::string>{"zelmar-desktop", "two"}));
    expect_outside_untouched();
}

TEST_F(PluginOsServices, SingleInstanceHandedOverByTheHandedClaimIsNoFirstInstance)
{
    // With first_instance false the claim reports HandedOver, which claim() turns into a
    // successful false.
    system.first_instance = false;
    SingleInstance plugin(nullptr, SingleInstanceOptions{.name = "zelmar"}, system.forms());
    auto first = plugin.claim();
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_FALSE(*first);
    ASSERT_EQ(system.claims.size(), 1u);
    // The `name` option replaces the identifier as the claim name.
    EXPECT_EQ(system.claims.front().name, "zelmar");
    expect_outside_untouched();
}

TEST_F(PluginOsServices, UpdaterReplacesTheHandedProgramAndStartsItThroughTheHandedStart)
{
    struct Case {
        std::optional<std::string> start_failure;
        std::optional<std::string> want_error;
        std::optional<int> want_end;
    };
    // Without a start failure, install ends the process with code 0. With one, install returns
    // installed_start_again_text and the process is not ended. In both cases the program file is
    // replaced.
    const Case cases[] = {
        {std::nullopt, std::nullopt, 0},
        {"Permission denied", std::string(installed_start_again_text), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start_failure.value_or("started"));
        system.start_failure = c.start_failure;
        system.started.clear();
        // This path equals running_executable_path of the handed services, so it is the file the
        // updater overwrites.
        const auto program = system.folder / "zelmar-desktop";
        testing::write_file(program, "the old program");
        std::optional<int> ended_with;
        auto app = AppBuilder()
                       .plugin(std::make_shared<Updater>(
                           UpdaterOptions{.end_process = [&](int code) { ended_with = code; }}, system.forms()))
                       .build(std::make_shared<headless::HeadlessBackend>(), context());
        ASSERT_TRUE(app) << app.error().text;

        // A program of this machine.
        const auto package = *read_whole_file("/usr/bin/env");
        auto installed = app->state<UpdateInstaller>()->install(package);
        // Maps success to nullopt, so both outcomes compare against want_error in one expression.
        EXPECT_EQ(installed ? std::nullopt : std::optional(installed.error().text), c.want_error);
        EXPECT_EQ(*read_whole_file(program), package);
        ASSERT_EQ(system.started.size(), 1u);
        EXPECT_EQ(system.started.front().executable, program);
        // The restart reuses the handed start's argv.
        EXPECT_EQ(system.started.front().argv, system.start.argv);
        EXPECT_EQ(ended_with, c.want_end);
    }
    // Checked once, after both cases have run.
    expect_outside_untouched();
}

}  // namespace
}  // namespace zelmar::framework
