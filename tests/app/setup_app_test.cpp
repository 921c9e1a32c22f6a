#include "main/app/setup_app.h"

#include <gtest/gtest.h>

#include "fakes/test_app.h"

namespace zelmar::app {
namespace {

using testing::TestApp;

SetupValues values_for(std::string_view site, bool show_window)
{
    return {.site = *Url::parse(site), .auto_pair = true, .show_window = show_window};
}

TEST(SetupApp, AddsThePermissionSetsThenOpensTheMainWindowLast)
{
    for (bool show : {true, false}) {
        SCOPED_TRACE(show);
        TestApp t;
        ASSERT_TRUE(setup_app(t.owner(), values_for("https://app.zelmar.be/", show)));
        ASSERT_EQ(t.backend->window_labels(), std::vector<std::string>{"main"});
        auto* main = t.backend->window("main");
        EXPECT_EQ(main->current_url, "zelmar://app.zelmar.invalid/index.html");
        EXPECT_EQ(main->visible, show);

        // The sets are in force: the start page in "main" reaches the
        // dispatcher for the cache read only; a page of the site reaches it
        // for everything, one of another origin for nothing.
        auto read = main->invoke("offline_cache_read", {}, {.page_url = "zelmar://app.zelmar.invalid/index.html"});
        auto pair = main->invoke("pair_workstation", {}, {.page_url = "zelmar://app.zelmar.invalid/index.html"});
        auto site = main->invoke("workstation_status", {}, {.page_url = "https://app.zelmar.be/agenda"});
        auto other = main->invoke("workstation_status", {}, {.page_url = "https://evil.example/"});
        t.backend->run_until([&] { return read->done && pair->done && site->done && other->done; });
        EXPECT_EQ(read->error, "Command offline_cache_read not found");
        EXPECT_EQ(pair->error, "Command pair_workstation not allowed by ACL");
        EXPECT_EQ(site->error, "Command workstation_status not found");
        EXPECT_EQ(other->error, "Command workstation_status not allowed by ACL");
    }
}

TEST(SetupApp, FailuresComeBackAsTheSetUpError)
{
    {
        TestApp t;
        t.backend->failures["create_window"] = "no display";
        auto done = setup_app(t.owner(), values_for("https://app.zelmar.be/", true));
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text, "no display");
    }
    {
        // A site without an origin of its own gives no page pattern, and the
        // framework refuses the set; no window is made.
        TestApp t("mailto:desk@zelmar.be");
        auto done = setup_app(t.owner(), values_for("mailto:desk@zelmar.be", true));
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text, "permission set site: null/* is not a URL pattern");
        EXPECT_TRUE(t.backend->window_labels().empty());
    }
}

}  // namespace
}  // namespace zelmar::app
