/*
 * Checks the initialisation script that gives web pages their desktop bridge. Each case runs the
 * generated script under node through a JavaScript harness, which prints as JSON what a page at a
 * given address and origin can see. That includes whether a `desktop` or `start` object appears,
 * its property descriptor, frozenness and keys. It also includes the commands the harness's calls
 * passed to invoke. The tests decide which pages receive which object and that the values written
 * into the script survive exactly.
 */
#include "bridge/bridge_script.h"

#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/temp_folder.h"

namespace zelmar::bridge {
namespace {

using nlohmann::json;
using testing::TempFolder;

// What a page at page_url sees once the script for site has run (see
// bridge_script_harness.js).
json page_view(std::string_view site, std::string_view page_url, std::string_view preset = "-",
               std::string_view document_origin = "")
{
    // Runs node with four shell arguments: the script's path, the page's address, a preset and the
    // document's origin. An empty origin means the document's origin is left unset. "-" is the
    // plain preset, while "taken" makes the page hold both names before the script runs, as the
    // test further down uses.
    TempFolder folder;
    testing::write_file(folder / "bridge.js", bridge_init_script(*Url::parse(site)));
    std::string command = fmt::format("node {}/tests/web/bridge_script_harness.js '{}' '{}' {} '{}'", ZELMAR_SOURCE_DIR,
                                      (folder / "bridge.js").string(), page_url, preset, document_origin);
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        // Reads node's whole stdout before pclose, so a large report is not cut short.
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            output.append(buffer, n);
        // A non-zero exit fails the test but the output is still parsed, so the harness's text
        // shows in later failures too.
        int status = ::pclose(pipe);
        EXPECT_EQ(status, 0) << command << "\n" << output;
    }
    // Parsing without exceptions turns bad output into a discarded value, which the next check
    // reports alongside the command.
    auto view = json::parse(output, nullptr, false);
    EXPECT_FALSE(view.is_discarded()) << command << "\n" << output;
    return view;
}

// The object's own keys in the order the page lists them.
const json desktop_keys = json::parse(R"([
    "version", "platform", "features", "openExternal", "openWindow", "captureWindow", "showDownload",
    "saveDownload", "workstation", "pairWorkstation", "workstationSignedIn", "notifications",
    "notificationsSignedIn", "notificationsSignedOut", "setNotificationNames", "setBadge", "signedOut",
    "update", "installUpdate", "offlineCache"])");

// A page on the site's own origin, with any path or query, gets a frozen `desktop` that is
// read-only, hidden from enumeration and not reconfigurable, and gets no `start`.
TEST(BridgeScript, TheSitesPagesGetZelmarDesktop)
{
    auto view = page_view("https://app.zelmar.be/start?from=desktop", "https://app.zelmar.be/agenda?day=1");
    ASSERT_TRUE(view["desktop"].is_object()) << view.dump();
    EXPECT_EQ(view["desktop"], json({{"writable", false},
                                     {"enumerable", false},
                                     {"configurable", false},
                                     {"frozen", true},
                                     {"keys", desktop_keys}}));
    EXPECT_TRUE(view["start"].is_null());
    EXPECT_EQ(view["version"], "0.1.0");
    EXPECT_EQ(view["platform"], "linux");
    // Feature names are not method names: printBlob, socialSignIn, badge and signOut appear only
    // here, and the list has the 13 entries the tampering report counts.
    const json features = json::parse(R"(["openExternal", "openWindow", "captureWindow", "showDownload",
        "saveDownload", "printBlob", "workstation", "socialSignIn", "notifications", "badge", "signOut", "update",
        "offlineCache"])");
    EXPECT_EQ(view["features"], features);
    EXPECT_EQ(view["featuresFrozen"], true);
    EXPECT_EQ(view["offlineCacheFrozen"], true);
    EXPECT_EQ(view["answer"], "promise of open_external") << "the invoke promise comes back unchanged";
    const json untouched = json::parse(R"({"version":"0.1.0","features":13,"same":true,"read":"function"})");
    EXPECT_EQ(view["afterTampering"], untouched);

    // Each method passes one snake_case command to invoke; "(none)" marks a call without
    // arguments. The harness calls workstationSignedIn three times, and only the last passes a
    // token. Downloads go out as the bytes plus a header carrying the percent-encoded filename.
    const json want_calls = json::parse(R"J([
        ["open_external", {"url": "https://example.org/"}],
        ["open_window", {"path": "/agenda"}],
        ["capture_window", "(none)"],
        ["show_download", {"id": 3}],
        ["save_download", "the bytes", {"headers": {"Zelmar-Filename": "Attest%201%2F2%20%C3%A9.pdf"}}],
        ["workstation_status", "(none)"],
        ["pair_workstation", {"code": "ABC-123"}],
        ["workstation_signed_in", {"accessToken": null}],
        ["workstation_signed_in", {"accessToken": null}],
        ["workstation_signed_in", {"accessToken": "token"}],
        ["notifications_status", "(none)"],
        ["notifications_signed_in", {"registration": {"practitionerId": "p1"}}],
        ["notifications_signed_out", "(none)"],
        ["set_notification_names", {"show": false}],
        ["set_badge", {"count": 4}],
        ["signed_out", "(none)"],
        ["update_status", "(none)"],
        ["install_update", "(none)"],
        ["offline_cache_write", {"cache": {"user": {"id": "7"}}}],
        ["offline_cache_wipe", {"member": null}],
        ["offline_cache_wipe", {"member": "7"}],
        ["offline_cache_read", "(none)"]])J");
    EXPECT_EQ(view["calls"], want_calls);
}

// The app's local start page, with or without a query, gets only `start`. Its `site` is the full
// address given, query and fragment included. Its one call is the offline cache read.
TEST(BridgeScript, TheStartPageGetsZelmarStartOnly)
{
    const std::string site = "https://app.zelmar.be/start?from=desktop#top";
    for (auto page : {"zelmar://app.zelmar.invalid/index.html", "zelmar://app.zelmar.invalid/index.html?noapp"}) {
        SCOPED_TRACE(page);
        auto view = page_view(site, page);
        EXPECT_TRUE(view["desktop"].is_null());
        EXPECT_EQ(view["start"], json({{"writable", false},
                                       {"enumerable", false},
                                       {"configurable", false},
                                       {"frozen", true},
                                       {"keys", {"site", "readOfflineCache"}}}));
        EXPECT_EQ(view["site"], site);
        EXPECT_EQ(view["answer"], "promise of offline_cache_read");
        const json read_only = json::parse(R"J([["offline_cache_read", "(none)"]])J");
        EXPECT_EQ(view["calls"], read_only);
    }
}

// Scheme, host and port must all equal the site's, with https's default port equal to none. The
// loopback address and localhost count as different. Both the page's address and the document's
// actual origin must match, so an about:blank that inherited the site's origin is refused.
TEST(BridgeScript, OtherPagesGetNeither)
{
    struct Case {
        std::string_view site;
        std::string_view page;
        bool desktop;
        std::string_view document_origin = "";
    };
    const Case cases[] = {
        {"https://app.zelmar.be/", "https://evil.example/", false},
        {"https://app.zelmar.be/", "http://app.zelmar.be/", false},
        {"https://app.zelmar.be/", "https://www.app.zelmar.be/", false},
        {"https://app.zelmar.be/", "https://app.zelmar.be:8443/", false},
        {"http://127.0.0.1:5173/", "http://127.0.0.1/", false},
        {"http://127.0.0.1:5173/", "http://localhost:5173/", false},
        {"http://127.0.0.1:5173/", "http://127.0.0.1:5173/agenda", true},
        {"https://app.zelmar.be:443/", "https://app.zelmar.be/", true},
        // A site without an origin of its own shares it with no page.
        {"mailto:desk@zelmar.be", "about:blank", false},
        {"mailto:desk@zelmar.be", "data:text/html,x", false},
        // Documents whose origin is not their address's: an about:blank that
        // inherited the site's (or a foreign frame's) origin, a site page
        // sandboxed into an opaque origin.
        {"https://app.zelmar.be/", "about:blank", false, "https://app.zelmar.be"},
        {"https://app.zelmar.be/", "about:blank", false, "https://evil.example"},
        {"https://app.zelmar.be/", "https://app.zelmar.be/agenda", false, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} on {}", c.page, c.site));
        auto view = page_view(c.site, c.page, "-", c.document_origin);
        EXPECT_EQ(view["desktop"].is_object(), c.desktop);
        EXPECT_TRUE(view["start"].is_null());
    }
}

// When a page already holds `desktop` or `start`, the script leaves the page's own value in place
// and makes no calls.
TEST(BridgeScript, APageThatHasTheNamesAlreadyKeepsThem)
{
    auto site_page = page_view("https://app.zelmar.be/", "https://app.zelmar.be/", "taken");
    EXPECT_EQ(site_page["desktop"], json({{"value", "the page its own"}}));
    auto start_page = page_view("https://app.zelmar.be/", "zelmar://app.zelmar.invalid/index.html", "taken");
    EXPECT_EQ(start_page["start"], json({{"value", "the page its own"}}));
    EXPECT_TRUE(start_page["calls"].empty());
}

// The five values are the site, its origin, the version, the platform and the feature list, each
// written as a JSON literal into the script text.
TEST(BridgeScript, FiveValuesWrittenAsJson)
{
    // A site address with characters that must be escaped in a JSON string:
    // the script still reads as one statement and carries the text exactly.
    auto site = *Url::parse("https://app.zelmar.be/a'b\\c%22d\"e</script>");
    auto script = bridge_init_script(site);
    EXPECT_NE(script.find("var site = \"" + site.href() + "\";"), std::string::npos) << site.href();
    EXPECT_NE(script.find("var siteOrigin = \"https://app.zelmar.be\";"), std::string::npos);
    EXPECT_NE(script.find("version: \"0.1.0\""), std::string::npos);
    EXPECT_NE(script.find("platform: \"linux\""), std::string::npos);
    EXPECT_NE(script.find("features: freeze([\"openExternal\",\"openWindow\","), std::string::npos);
    EXPECT_EQ(script.find('@'), std::string::npos) << "no place left unfilled";
    auto view = page_view(site.href(), "zelmar://app.zelmar.invalid/index.html");
    EXPECT_EQ(view["site"], site.href());
}

}  // namespace
}  // namespace zelmar::bridge
