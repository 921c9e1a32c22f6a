/*
 * Tests deep-link handling: picking a link out of a start's arguments, the DeepLinks plug-in
 * emitting links from later starts as events, failing the build on bad scheme settings, and
 * registering the scheme through a desktop entry plus a default in mimeapps.list. The fixture
 * builds an App with the plug-in over a headless backend. The schemes come from the plug-in
 * settings under deep-link, desktop, schemes. Emitted events reach listeners only after the
 * backend runs its pending work, and file tests point every folder into a temporary one.
 */
#include "framework/deep_link.h"

#include <gtest/gtest.h>

#include "fakes/temp_folder.h"
#include "framework/headless/headless_backend.h"
#include "platform/url_scheme.h"

namespace zelmar::framework {
namespace {

using zelmar::testing::TempFolder;
using zelmar::testing::read_file;
using zelmar::testing::write_file;

TEST(DeepLinkArguments, OneLinkOfAKnownSchemeAfterTheProgram)
{
    const std::vector<std::string> schemes{"be.zelmar.desktop"};
    struct Case {
        std::vector<std::string> argv;
        std::optional<std::string> want;
    };
    // Cases: a link is taken only when exactly one argument follows the program name and it begins
    // with a known scheme and "://". The scheme matches regardless of case and comes back
    // lowercased. A bare scheme, an empty argument, another URL, an extra trailing argument or a
    // lone argv[0] all give nothing.
    const Case cases[] = {
        {{"/usr/bin/zelmar-desktop", "be.zelmar.desktop://auth/social?code=abc"},
         "be.zelmar.desktop://auth/social?code=abc"},
        {{"zelmar-desktop", "BE.Zelmar.Desktop://auth/social"}, "be.zelmar.desktop://auth/social"},
        {{"zelmar-desktop"}, std::nullopt},
        {{}, std::nullopt},
        {{"zelmar-desktop", "be.zelmar.desktop://auth/social", "--autostart"}, std::nullopt},
        {{"zelmar-desktop", "--autostart"}, std::nullopt},
        {{"zelmar-desktop", "https://zelmar.be/"}, std::nullopt},
        {{"zelmar-desktop", "be.zelmar.desktop"}, std::nullopt},
        {{"zelmar-desktop", ""}, std::nullopt},
        // argv[0] is never taken for the link
        {{"be.zelmar.desktop://auth/social"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case is labelled by its last argument, or "(none)" when argv is empty.
        SCOPED_TRACE(c.argv.empty() ? "(none)" : c.argv.back());
        EXPECT_EQ(deep_link_from_arguments(c.argv, schemes), c.want);
    }
}

class DeepLinksTest : public ::testing::Test {
protected:
    // By default one scheme is set, in the form the plug-in reads. An ASSERT in this void helper
    // returns only from the helper, so after a failed build the test goes on with app empty.
    void build(DeepLinkOptions options = {}, Json plugins = {{"deep-link", {{"desktop", {{"schemes", {"be.zelmar.desktop"}}}}}}})
    {
        Context context;
        context.identifier = "be.zelmar.desktop";
        context.product_name = "Zelmar";
        context.plugins = std::move(plugins);
        auto built = AppBuilder().plugin(std::make_shared<DeepLinks>(std::move(options))).build(backend, std::move(context));
        ASSERT_TRUE(built) << built.error().text;
        // The App lives in an optional because it exists only once build has succeeded.
        app.emplace(std::move(*built));
    }

    std::shared_ptr<headless::HeadlessBackend> backend = std::make_shared<headless::HeadlessBackend>();
    std::optional<App> app;
    TempFolder folder;
};

TEST_F(DeepLinksTest, SecondStartWithALinkEmitsIt)
{
    build();
    auto links = app->state<DeepLinks>();
    EXPECT_EQ(links->schemes(), std::vector<std::string>{"be.zelmar.desktop"});
    std::vector<std::string> payloads;
    app->listen(std::string(deep_link_event), [&](const std::string& payload) { payloads.push_back(payload); });

    // handle_cli returns true only when the arguments hold a link of a known scheme; the two false
    // calls emit nothing.
    EXPECT_TRUE(links->handle_cli(std::vector<std::string>{"zelmar-desktop", "be.zelmar.desktop://auth/social?code=1"}));
    EXPECT_FALSE(links->handle_cli(std::vector<std::string>{"zelmar-desktop", "https://zelmar.be/"}));
    EXPECT_FALSE(links->handle_cli(std::vector<std::string>{"zelmar-desktop"}));
    // The event is queued on the backend, so listeners see it only once run_pending has run.
    backend->run_pending();
    // The payload is the JSON text of an array holding the link.
    EXPECT_EQ(payloads, std::vector<std::string>{R"(["be.zelmar.desktop://auth/social?code=1"])"});
}

TEST_F(DeepLinksTest, BadSchemeSettingsFailTheBuild)
{
    Context context;
    // The list holds a number, and the build fails with an error that names the plug-in and the
    // value.
    context.plugins = {{"deep-link", {{"desktop", {{"schemes", {"ok", 3}}}}}}};
    auto built = AppBuilder().plugin(std::make_shared<DeepLinks>()).build(backend, std::move(context));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().text, "plugin deep-link failed to set up: deep-link: 3 is not a scheme name");
}

TEST_F(DeepLinksTest, RegistrationWritesTheEntryAndTheDefault)
{
    // A mimeapps.list with three groups and an older default for the scheme; only that one line
    // may change.
    write_file(folder / "config/mimeapps.list",
               "[Added Associations]\n"
               "text/html=firefox.desktop;\n"
               "\n"
               "[Default Applications]\n"
               "x-scheme-handler/https=firefox.desktop\n"
               "x-scheme-handler/be.zelmar.desktop=old.desktop\n"
               "\n"
               "[Removed Associations]\n"
               "image/png=gimp.desktop;\n");
    // The program path holds a space, which shows how Exec is quoted.
    build({.data_folder = folder / "data",
           .config_folder = folder / "config",
           .program = std::vector<std::string>{"/opt/Zelmar Desktop/zelmar-desktop"}});
    ASSERT_TRUE(app->state<DeepLinks>()->register_all());

    // The entry's file is named after the identifier plus ".desktop". Exec quotes the path and
    // passes the link as %u, and MimeType lists each scheme as x-scheme-handler/<scheme>.
    EXPECT_EQ(read_file(folder / "data/applications/be.zelmar.desktop.desktop"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Zelmar\n"
              "Exec=\"/opt/Zelmar Desktop/zelmar-desktop\" %u\n"
              "Terminal=false\n"
              "NoDisplay=true\n"
              "MimeType=x-scheme-handler/be.zelmar.desktop;\n");
    // Only the scheme's default line is replaced; other lines, blank lines and groups stay as they
    // were.
    EXPECT_EQ(read_file(folder / "config/mimeapps.list"),
              "[Added Associations]\n"
              "text/html=firefox.desktop;\n"
              "\n"
              "[Default Applications]\n"
              "x-scheme-handler/https=firefox.desktop\n"
              "x-scheme-handler/be.zelmar.desktop=be.zelmar.desktop.desktop\n"
              "\n"
              "[Removed Associations]\n"
              "image/png=gimp.desktop;\n");

    // Again: nothing changes.
    ASSERT_TRUE(app->state<DeepLinks>()->register_all());
    // A second registration succeeds and leaves the replaced default gone.
    EXPECT_EQ(read_file(folder / "config/mimeapps.list").find("old.desktop"), std::string::npos);
}

TEST(MimeappsDefaults, KeepsEverythingElse)
{
    const std::vector<std::string> types{"x-scheme-handler/be.zelmar.desktop"};
    struct Case {
        std::string before, after;
    };
    // Empty input gains the group. A file without the group gets it appended after a blank line.
    // An existing group gets the line at its end, before the blank line. Duplicate keys, even with
    // spaces around "=", collapse into one line.
    const Case cases[] = {
        {"", "[Default Applications]\nx-scheme-handler/be.zelmar.desktop=z.desktop\n"},
        {"[Added Associations]\na/b=c.desktop;\n",
         "[Added Associations]\na/b=c.desktop;\n\n[Default Applications]\nx-scheme-handler/be.zelmar.desktop=z.desktop\n"},
        {"# mine\n[Default Applications]\na/b=c.desktop\n\n[Other]\nk=v\n",
         "# mine\n[Default Applications]\na/b=c.desktop\nx-scheme-handler/be.zelmar.desktop=z.desktop\n\n[Other]\nk=v\n"},
        {"[Default Applications]\nx-scheme-handler/be.zelmar.desktop = y.desktop\nx-scheme-handler/be.zelmar.desktop=w.desktop\n",
         "[Default Applications]\nx-scheme-handler/be.zelmar.desktop=z.desktop\n"},
        // the same key in another group is not ours to change
        {"[Added Associations]\nx-scheme-handler/be.zelmar.desktop=y.desktop;\n",
         "[Added Associations]\nx-scheme-handler/be.zelmar.desktop=y.desktop;\n\n[Default "
         "Applications]\nx-scheme-handler/be.zelmar.desktop=z.desktop\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        EXPECT_EQ(platform::with_default_applications(c.before, types, "z.desktop"), c.after);
    }
}

TEST_F(DeepLinksTest, RegistrationReportsWhatCouldNotBeWritten)
{
    // A file where the applications folder should be.
    write_file(folder / "data/applications", "");
    // The plain file at data/applications stops the folder from being made, so register_all must
    // fail and name that path.
    build({.data_folder = folder / "data", .config_folder = folder / "config", .program = std::vector<std::string>{"/x"}});
    auto registered = app->state<DeepLinks>()->register_all();
    ASSERT_FALSE(registered);
    EXPECT_NE(registered.error().text.find("applications"), std::string::npos) << registered.error().text;
}

}  // namespace
}  // namespace zelmar::framework
