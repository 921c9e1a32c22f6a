// A small program for the real installation test, built twice: generation 1
// plays the running program, generation 2 the update that replaces it.
//
// Both read the environment:
//   UPDATE_TEST_REPORT     a file to which each appends what it did, one line each
//   UPDATE_TEST_INSTANCES  the single-instance folder (private to the user)
// Generation 1 also reads UPDATE_TEST_API (the API base address with the feed
// under it), UPDATE_TEST_CA (the feed's CA file) and UPDATE_TEST_PUBKEY (the
// update key). It claims the instance "update-test", adds the updater plug-in
// and installs the feed's update through Updates::install_update; when that
// fails it reports why and ends with 3.
// Generation 2 claims the same instance and reports whether it became the
// first instance, with its arguments; it ends with 0 (4 when handed over).

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fakes/fake_assets.h"
#include "framework/app.h"
#include "framework/headless/headless_backend.h"
#include "framework/single_instance.h"

#if HELPER_GENERATION == 1
#include "base/log.h"
#include "framework/updater.h"
#include "platform/http_client.h"
#include "updates/updates.h"
#endif

using namespace zelmar;

namespace {

std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

void report(const std::string& line)
{
    int fd = ::open(env("UPDATE_TEST_REPORT").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

#if HELPER_GENERATION == 1
// The updater's records on standard error, for a test that fails.
class StderrLogger final : public log::Logger {
public:
    bool enabled(log::Level) const override { return true; }
    void log(const log::Record& record) override
    {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(record.message.size()), record.message.data());
    }
    void flush() override {}
};
#endif

}  // namespace

int main(int argc, char** argv)
{
    framework::Context context;
    context.identifier = "be.zelmar.update-test";
    context.version = "0.1.0";
    context.assets = std::make_shared<fakes::FakeAssets>();
    context.manifests = framework::framework_manifests();

    framework::AppBuilder builder;
    framework::SingleInstanceOptions instance{.folder = env("UPDATE_TEST_INSTANCES"), .name = "update-test"};
#if HELPER_GENERATION == 1
    (void)log::install(std::make_unique<StderrLogger>());
    log::set_max_level(log::LevelFilter::Info);
    builder.plugin(std::make_shared<framework::SingleInstance>(
        [](framework::AppHandle&, std::vector<std::string>, std::string) { report("old: a later start came"); },
        instance));
    builder.plugin(std::make_shared<framework::Updater>());
    builder.setup([](framework::AppHandle& app) -> Status {
        const std::string ca = env("UPDATE_TEST_CA");
        auto updates = updates::Updates::create(
            env("UPDATE_TEST_API"), {{"pubkey", env("UPDATE_TEST_PUBKEY")}, {"requireSignedVersion", true}},
            {.make_client =
                 [ca](platform::HttpClientOptions options) {
                     options.ca_file = ca;
                     return platform::make_http_client(std::move(options));
                 },
             .installer = app.try_state<framework::UpdateInstaller>()});
        app.manage(updates);
        report("old: running");
        app.spawn([app, updates] {
            auto installed = updates->install_update();
            report("old: install failed: " + (installed ? std::string("it returned") : installed.error().text));
            app.exit(3);
        });
        return ok();
    });
#else
    instance.on_handed_over = [] {
        report("new: handed over");
        ::_exit(4);
    };
    builder.plugin(std::make_shared<framework::SingleInstance>(
        [](framework::AppHandle&, std::vector<std::string>, std::string) {}, instance));
    std::string arguments;
    for (int i = 1; i < argc; ++i)
        arguments += (i > 1 ? "|" : "") + std::string(argv[i]);
    builder.setup([arguments](framework::AppHandle& app) -> Status {
        report("new: first instance, arguments: " + arguments);
        app.exit(0);
        return ok();
    });
#endif
    (void)argc;
    (void)argv;
    auto app = builder.build(std::make_shared<framework::headless::HeadlessBackend>(), std::move(context));
    if (!app) {
        report("build failed: " + app.error().text);
        return 2;
    }
    return app->run();
}
