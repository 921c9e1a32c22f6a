/*
 * Checks the application context that create_app_context() builds: its names and version, the
 * deep-link and updater plugin settings, and the update key carried by the build. It also checks
 * the embedded start page, the order of the permission manifests, that the ACL refuses every page
 * command by default, and the generated window icon. Each test builds its own context, so the
 * tests share no state.
 */
#include "core/config.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/text.h"
#include "framework/acl.h"
#include "core/app_manifest.h"
#include "core/embedded_assets.h"

namespace zelmar::config {
namespace {

TEST(AppContext, NamesTheProgramAndItsPlugins)
{
    auto context = create_app_context();
    EXPECT_EQ(context.identifier, "be.zelmar.desktop");
    EXPECT_EQ(context.product_name, "Zelmar");
    EXPECT_EQ(context.version, "0.1.0");

    auto& plugins = context.plugins;
    EXPECT_EQ(plugins["deep-link"], nlohmann::json::parse(R"({"desktop":{"schemes":["be.zelmar.desktop"]}})"));
    auto& updater = plugins["updater"];
    EXPECT_EQ(updater["requireSignedVersion"], true);
    EXPECT_EQ(updater["windows"], nlohmann::json::parse(R"({"installMode":"passive"})"));
    // Exactly two plugin sections, so adding one fails this count.
    EXPECT_EQ(plugins.size(), 2u);
}

TEST(AppContext, CarriesTheBuildsUpdateKey)
{
    auto key = create_app_context().plugins["updater"]["pubkey"].get<std::string>();
    EXPECT_EQ(key, ZELMAR_UPDATE_PUBKEY);
    // A build without an update key skips the remaining checks instead of failing.
    if (key.empty())
        GTEST_SKIP() << "this build carries no update key";
    ASSERT_EQ(key.size(), 152u);
    // The key is base64 of a two-line text whose second line is itself base64 of the raw key
    // record checked below.
    auto file = base64::decode(key);
    ASSERT_TRUE(file) << file.error().text;
    std::string text(file->begin(), file->end());
    auto line_end = text.find('\n');
    ASSERT_NE(line_end, std::string::npos);
    EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key ")) << text;
    std::string key_line = text.substr(line_end + 1);
    ASSERT_TRUE(key_line.ends_with("\n"));
    // The trailing newline is removed so that only the encoded characters are decoded.
    key_line.pop_back();
    auto raw = base64::decode(key_line);
    ASSERT_TRUE(raw);
    // The signature algorithm "Ed", the 8-byte key id, the 32-byte Ed25519 key.
    ASSERT_EQ(raw->size(), 42u);
    EXPECT_EQ((*raw)[0], 'E');
    EXPECT_EQ((*raw)[1], 'd');
}

TEST(AppContext, ServesTheStartPageOnlyByItsExactKey)
{
    auto context = create_app_context();
    ASSERT_TRUE(context.assets);
    auto page = context.assets->get("/index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(*page, *assets::lookup_asset("/index.html"));
    EXPECT_NE(std::string(page->begin(), page->end()).find("<title>Zelmar</title>"), std::string::npos);
    // Lookup does no normalising: a missing slash, the bare root, a query string or another letter
    // case each find nothing.
    for (auto key : {"index.html", "/", "/index.html?noapp", "/INDEX.HTML"})
        EXPECT_FALSE(context.assets->get(key)) << key;
}

TEST(AppContext, ManifestsInKeyOrderWithTheProgramsFirst)
{
    auto context = create_app_context();
    std::vector<std::string> keys;
    for (auto& manifest : context.manifests)
        keys.push_back(manifest.key);
    const std::vector<std::string> want = {
        "__app-acl__", "core",          "core:app",  "core:event",   "core:image",   "core:menu",
        "core:path",   "core:resources", "core:tray", "core:webview", "core:window",  "deep-link",
        "dialog",      "notification",   "opener",    "updater",      "window-state",
    };
    // The program's own manifest comes first, then the core manifests and the plugins in key
    // order.
    EXPECT_EQ(keys, want);
}

TEST(AppContext, NoPageCommandRunsBeforeThePermissionSetsAreAdded)
{
    // The ACL gets only the manifests and no granted permission sets, so every page command is
    // refused with the ACL's own error text.
    framework::Acl acl(create_app_context().manifests);
    for (auto command : page_commands()) {
        auto checked = acl.check(command, "main", "https://app.zelmar.be/");
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().text, fmt::format("Command {} not allowed by ACL", command));
    }
}

TEST(AppIcon, IsAnOpaqueRoundedSquareWithALightLetter)
{
    auto icon = app_icon(window_icon_side);
    ASSERT_EQ(icon.width, 128u);
    ASSERT_EQ(icon.height, 128u);
    ASSERT_EQ(icon.rgba.size(), 128u * 128u * 4u);
    // Returns a pointer to the four RGBA bytes at (x, y) in the row-major buffer, which is 128
    // pixels wide; index 3 is alpha and index 0 is red.
    auto pixel = [&](int x, int y) { return &icon.rgba[(static_cast<std::size_t>(y) * 128 + x) * 4]; };
    // The rounded corner is clear, the edge's middle is the accent colour,
    // the middle of the diagonal stroke is the letter's colour.
    EXPECT_EQ(pixel(0, 0)[3], 0);
    EXPECT_EQ(pixel(127, 127)[3], 0);
    EXPECT_EQ(pixel(2, 64)[3], 255);
    EXPECT_EQ(pixel(2, 64)[0], 180);
    EXPECT_EQ(pixel(64, 64)[0], 255);
    EXPECT_EQ(pixel(64, 64)[3], 255);
    // The context's default window icon is the same image that app_icon gives for
    // window_icon_side.
    EXPECT_EQ(create_app_context().default_window_icon->rgba, icon.rgba);
}

}  // namespace
}  // namespace zelmar::config
