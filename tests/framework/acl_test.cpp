/*
 * Checks the access-control list: an Acl is built from the framework's command manifests plus the
 * program's own, permission sets are added with add_capability, and check answers whether a
 * command may run for a window label and a page address. The cases cover origin matching (host
 * case, a written-out default port, lookalike hosts and paths), the start page's narrower rights,
 * a deny beating an allow, the refusal of malformed sets, and the glob rule that window and
 * address patterns use.
 */
#include "framework/acl.h"

#include <gtest/gtest.h>

#include "framework/assets.h"

namespace zelmar::framework {
namespace {

Manifest app_manifest()
{
    // The two commands are granted below through permissions named allow-/deny- plus the command
    // with underscores turned to dashes, such as allow-offline-cache-read.
    return command_manifest(std::string(app_manifest_key), {"offline_cache_read", "pair_workstation"});
}

std::vector<Manifest> program_manifests()
{
    // The framework manifests are what let "core:webview:allow-print" resolve; a name no manifest
    // knows makes add_capability fail with "Permission ... not found".
    auto manifests = framework_manifests();
    manifests.push_back(app_manifest());
    return manifests;
}

// The program's two sets, "site" for the site's origin and "start".
void add_program_sets(Acl& acl, const std::string& site_origin)
{
    EXPECT_TRUE(acl.add_capability({.identifier = "site",
                                    .remote_urls = {site_origin + "/*"},
                                    .windows = {"*"},
                                    .permissions = {"core:webview:allow-print", "allow-offline-cache-read",
                                                    "allow-pair-workstation"}}));
    EXPECT_TRUE(acl.add_capability(
        {.identifier = "start", .local = true, .windows = {"main"}, .permissions = {"allow-offline-cache-read"}}));
}

TEST(Acl, MatchesWindowAndPage)
{
    struct Case {
        std::string site, command, window, page;
        bool allowed;
    };
    // The start page is a built-in asset address, so no remote pattern matches it and only the
    // local "start" set applies.
    const std::string start = asset_url("/index.html");
    const Case cases[] = {
        // the site's pages, in any window
        {"https://site.example", "pair_workstation", "main", "https://site.example/agenda?day=1#top", true},
        {"https://site.example", "pair_workstation", "w3", "https://site.example/", true},
        {"https://site.example", "pair_workstation", "w3", "https://site.example", true},
        {"https://site.example", "pair_workstation", "main", "https://SITE.example/x", true},
        {"https://site.example", "plugin:webview|print", "w1", "https://site.example/doc", true},
        // the scheme's default port written out is the same origin
        {"https://site.example", "pair_workstation", "main", "https://site.example:443/", true},
        // another origin: port, scheme, host
        {"https://site.example", "pair_workstation", "main", "https://site.example:8443/", false},
        {"https://site.example", "pair_workstation", "main", "http://site.example/", false},
        {"https://site.example", "pair_workstation", "main", "https://evil.example/", false},
        {"https://site.example", "pair_workstation", "main", "https://site.example.evil.example/", false},
        {"https://site.example", "pair_workstation", "main", "https://evil.example/https://site.example/", false},
        {"https://site.example", "pair_workstation", "main", "about:blank", false},
        // a site with a port: the port is part of the origin
        {"http://127.0.0.1:5173", "pair_workstation", "main", "http://127.0.0.1:5173/login", true},
        {"http://127.0.0.1:5173", "pair_workstation", "main", "http://127.0.0.1/login", false},
        {"http://127.0.0.1:5173", "pair_workstation", "main", "http://127.0.0.1:8000/login", false},
        // the start page: in "main" only, and only the cache read
        {"https://site.example", "offline_cache_read", "main", start, true},
        {"https://site.example", "offline_cache_read", "main", asset_url("/index.html?noapp"), true},
        {"https://site.example", "offline_cache_read", "w1", start, false},
        {"https://site.example", "pair_workstation", "main", start, false},
        {"https://site.example", "plugin:webview|print", "main", start, false},
        // unknown commands are refused like ungranted ones
        {"https://site.example", "format_disk", "main", "https://site.example/", false},
        {"https://site.example", "plugin:webview|close", "main", "https://site.example/", false},
        {"https://site.example", "plugin:nothing", "main", "https://site.example/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.site + " " + c.command + " " + c.window + " " + c.page);
        // A fresh Acl and fresh sets per case keep one case's site origin from granting anything
        // to the next.
        Acl acl(program_manifests());
        add_program_sets(acl, c.site);
        auto got = acl.check(c.command, c.window, c.page);
        // Unknown commands and ungranted ones get the very same refusal text, which this check
        // pins down for every refused case.
        EXPECT_EQ(got.has_value(), c.allowed);
        if (!got) {
            EXPECT_EQ(got.error().text, "Command " + c.command + " not allowed by ACL");
        }
    }
}

TEST(Acl, DenyWinsOverAllow)
{
    Acl acl(program_manifests());
    ASSERT_TRUE(acl.add_capability({.identifier = "site",
                                    .remote_urls = {"https://site.example/*"},
                                    .windows = {"*"},
                                    .permissions = {"allow-pair-workstation"}}));
    ASSERT_TRUE(acl.add_capability({.identifier = "locked",
                                    .remote_urls = {"https://site.example/*"},
                                    .windows = {"w1"},
                                    .permissions = {"deny-pair-workstation"}}));
    // "main" matches only the allowing "site" set; "w1" matches both sets, and the deny in
    // "locked" overrides the allow.
    EXPECT_TRUE(acl.check("pair_workstation", "main", "https://site.example/"));
    EXPECT_EQ(acl.check("pair_workstation", "w1", "https://site.example/").error().text,
              "Command pair_workstation not allowed by ACL");
}

TEST(Acl, RefusesBadPermissionSets)
{
    struct Case {
        Capability set;
        std::string want;
    };
    // Every case first adds a valid "site" set, so the last case fails only for its duplicate
    // identifier, while the others fail on their own content; a remote pattern without a scheme is
    // not accepted as a URL pattern.
    const Case cases[] = {
        {{.identifier = "", .windows = {"*"}}, "a permission set needs an identifier"},
        {{.identifier = "x", .windows = {}}, "permission set x names no window"},
        {{.identifier = "x", .remote_urls = {"site.example/*"}, .windows = {"*"}},
         "permission set x: site.example/* is not a URL pattern"},
        {{.identifier = "x", .windows = {"*"}, .permissions = {"allow-fly"}}, "Permission allow-fly not found"},
        {{.identifier = "x", .windows = {"*"}, .permissions = {"core:webview:allow-fly"}},
         "Permission core:webview:allow-fly not found"},
        {{.identifier = "x", .windows = {"*"}, .permissions = {"nothing:allow-print"}},
         "Permission nothing:allow-print not found"},
        {{.identifier = "site", .windows = {"*"}}, "a permission set site exists already"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        Acl acl(program_manifests());
        ASSERT_TRUE(acl.add_capability({.identifier = "site", .windows = {"*"}}));
        auto got = acl.add_capability(c.set);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text, c.want);
    }
}

TEST(Acl, NothingIsAllowedBeforeASetIsAdded)
{
    Acl acl(program_manifests());
    // With no sets added nothing is allowed, not even the start page's cache read in "main".
    EXPECT_FALSE(acl.check("offline_cache_read", "main", asset_url("/index.html")));
}

TEST(Glob, Matches)
{
    EXPECT_TRUE(glob_match("/*", "/"));
    EXPECT_TRUE(glob_match("/*", "/a/b"));
    EXPECT_FALSE(glob_match("/*", ""));
    EXPECT_TRUE(glob_match("*", "main"));
    EXPECT_TRUE(glob_match("w*", "w12"));
    EXPECT_FALSE(glob_match("w*", "main"));
    EXPECT_TRUE(glob_match("/a*c", "/abbbc"));
    EXPECT_FALSE(glob_match("/a*c", "/abbbd"));
}

}  // namespace
}  // namespace zelmar::framework
