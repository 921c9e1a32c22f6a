/*
 * Checks the two access-control capabilities the bridge registers and what they permit. The site
 * capability lets pages on the site's origin call every page command, plus webview printing, in
 * any window. The start capability lets only the local start page in the main window read the
 * offline cache. Each check builds an access list from the app's manifests plus both capabilities,
 * then asks it about a command, window label and page address.
 */
#include "bridge/capabilities.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "framework/acl.h"
#include "core/app_manifest.h"
#include "core/config.h"

namespace zelmar::bridge {
namespace {

// Both capabilities are added for every case, so each check also proves that one does not widen
// the other; a failed add prints its error text.
std::unique_ptr<framework::Acl> acl_for(std::string_view site)
{
    auto acl = std::make_unique<framework::Acl>(config::create_app_context().manifests);
    auto added_site = acl->add_capability(site_capability(*Url::parse(site)));
    EXPECT_TRUE(added_site) << added_site.error().text;
    auto added_start = acl->add_capability(start_capability());
    EXPECT_TRUE(added_start) << added_start.error().text;
    return acl;
}

TEST(Capabilities, TheTwoSetsAsDeclared)
{
    auto site = site_capability(*Url::parse("https://app.zelmar.be/agenda?x=1"));
    EXPECT_EQ(site.identifier, "site");
    EXPECT_EQ(site.description, "");
    EXPECT_EQ(site.remote_urls, std::vector<std::string>{"https://app.zelmar.be/*"});
    EXPECT_FALSE(site.local);
    EXPECT_EQ(site.windows, std::vector<std::string>{"*"});
    ASSERT_EQ(site.permissions.size(), 20u);
    EXPECT_EQ(site.permissions[0], "core:webview:allow-print");
    EXPECT_EQ(site.permissions[1], "allow-open-external");
    EXPECT_EQ(site.permissions[19], "allow-offline-cache-read");
    // Every command of the manifest, each once.
    for (auto command : page_commands()) {
        std::string dashed(command);
        std::replace(dashed.begin(), dashed.end(), '_', '-');
        EXPECT_EQ(std::count(site.permissions.begin(), site.permissions.end(), "allow-" + dashed), 1) << command;
    }

    auto start = start_capability();
    EXPECT_EQ(start.identifier, "start");
    EXPECT_TRUE(start.remote_urls.empty());
    EXPECT_TRUE(start.local);
    EXPECT_EQ(start.windows, std::vector<std::string>{"main"});
    EXPECT_EQ(start.permissions, std::vector<std::string>{"allow-offline-cache-read"});

    // A non-default port stays in the pattern, so other ports on the same host do not match.
    auto on_port = site_capability(*Url::parse("http://127.0.0.1:5173/"));
    EXPECT_EQ(on_port.remote_urls, std::vector<std::string>{"http://127.0.0.1:5173/*"});
}

// Denials all carry the same text naming the command. The start page is limited to the main window
// and the cache read, so printing is refused there too. An unknown command is refused even on the
// site.
TEST(Capabilities, WhichPageMayCallWhat)
{
    struct Case {
        std::string_view site;
        std::string_view window;
        std::string_view page;
        std::string_view command;
        bool allowed;
    };
    const Case cases[] = {
        {"https://app.zelmar.be/agenda", "main", "https://app.zelmar.be/patients/7", "pair_workstation", true},
        {"https://app.zelmar.be/agenda", "w3", "https://app.zelmar.be/", "signed_out", true},
        {"https://app.zelmar.be/", "w3", "https://app.zelmar.be/", "plugin:webview|print", true},
        {"https://app.zelmar.be/", "main", "https://evil.example/", "offline_cache_read", false},
        {"https://app.zelmar.be/", "main", "http://app.zelmar.be/", "workstation_status", false},
        {"https://app.zelmar.be/", "main", "about:blank", "workstation_status", false},
        {"http://127.0.0.1:5173/", "main", "http://127.0.0.1/", "workstation_status", false},
        {"http://127.0.0.1:5173/", "main", "http://127.0.0.1:5173/x", "workstation_status", true},
        {"https://app.zelmar.be/", "main", "zelmar://app.zelmar.invalid/index.html", "offline_cache_read", true},
        {"https://app.zelmar.be/", "main", "zelmar://app.zelmar.invalid/index.html?noapp", "offline_cache_read", true},
        {"https://app.zelmar.be/", "main", "zelmar://app.zelmar.invalid/index.html", "pair_workstation", false},
        {"https://app.zelmar.be/", "w1", "zelmar://app.zelmar.invalid/index.html", "offline_cache_read", false},
        {"https://app.zelmar.be/", "main", "zelmar://app.zelmar.invalid/index.html", "plugin:webview|print", false},
        {"https://app.zelmar.be/", "main", "https://app.zelmar.be/", "no_such_command", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} in {} on {}", c.command, c.window, c.page));
        auto acl = acl_for(c.site);
        auto checked = acl->check(c.command, c.window, c.page);
        EXPECT_EQ(static_cast<bool>(checked), c.allowed);
        if (!checked) {
            EXPECT_EQ(checked.error().text, fmt::format("Command {} not allowed by ACL", c.command));
        }
    }
}

// The site's "*" window pattern matches any label, including ones opened later such as w42.
TEST(Capabilities, TheSiteMayCallEveryCommandInEveryWindow)
{
    auto acl = acl_for("https://app.zelmar.be/");
    for (auto window : {"main", "w1", "w42"})
        for (auto command : page_commands())
            EXPECT_TRUE(acl->check(command, window, "https://app.zelmar.be/agenda")) << command << " in " << window;
}

}  // namespace
}  // namespace zelmar::bridge
