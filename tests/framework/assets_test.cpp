/*
 * Checks the addresses of built-in pages and how they are served: asset_url puts paths under the
 * zelmar scheme and fixed host, is_asset_url accepts only that scheme and host in any letter case
 * and without a port, and serve_asset looks the path up exactly in the assets, dropping query and
 * fragment and picking a MIME type.
 */
#include "framework/assets.h"

#include <gtest/gtest.h>

#include "fakes/fake_assets.h"

namespace zelmar::framework {
namespace {

TEST(Assets, Addresses)
{
    // A path without a leading slash gets one; a query string is kept.
    EXPECT_EQ(asset_url("index.html"), "zelmar://app.zelmar.invalid/index.html");
    EXPECT_EQ(asset_url("/index.html?noapp"), "zelmar://app.zelmar.invalid/index.html?noapp");
    struct Case {
        std::string url;
        bool asset;
    };
    const Case cases[] = {
        {"zelmar://app.zelmar.invalid/index.html", true},
        {"ZELMAR://APP.ZELMAR.INVALID/index.html", true},
        {"zelmar://app.zelmar.invalid/", true},
        {"zelmar://other.invalid/index.html", false},
        {"zelmar://app.zelmar.invalid:8/index.html", false},
        {"https://app.zelmar.invalid/index.html", false},
        {"http://localhost/index.html", false},
        {"about:blank", false},
        {"not a url", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_asset_url(c.url), c.asset);
    }
}

TEST(Assets, ServesByExactKey)
{
    fakes::FakeAssets assets({{"/index.html", "<html>start</html>"}, {"/app.js", "x"}});
    // The query ?noapp and the fragment #top are dropped, so the lookup key is /index.html.
    auto page = serve_asset(assets, "zelmar://app.zelmar.invalid/index.html?noapp#top");
    ASSERT_TRUE(page) << page.error().text;
    EXPECT_EQ(std::string(page->body.begin(), page->body.end()), "<html>start</html>");
    EXPECT_EQ(page->mime_type, "text/html");
    EXPECT_EQ(serve_asset(assets, "zelmar://app.zelmar.invalid/")->mime_type, "text/html");
    EXPECT_EQ(serve_asset(assets, "zelmar://app.zelmar.invalid/app.js")->mime_type, "text/javascript");
    // The path lookup is case-sensitive, although the scheme and host are not.
    EXPECT_EQ(serve_asset(assets, "zelmar://app.zelmar.invalid/INDEX.html").error().text, "no built-in page /INDEX.html");
    EXPECT_EQ(serve_asset(assets, "https://site.example/index.html").error().text,
              "not a built-in page: https://site.example/index.html");
}

}  // namespace
}  // namespace zelmar::framework
