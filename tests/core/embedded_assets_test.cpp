/*
 * Checks the embedded asset table. The start page is found only under its exact key and matches
 * the source file byte for byte. The one stored entry is compressed to under half its plain size.
 */
#include "core/embedded_assets.h"

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace zelmar::assets {
namespace {

TEST(EmbeddedAssets, LookupGivesTheStartPageByExactKeyOnly)
{
    // The source folder macro is a string literal, so it joins the path at compile time.
    std::ifstream file(ZELMAR_SOURCE_DIR "/start/index.html", std::ios::binary);
    std::string want(std::istreambuf_iterator<char>(file), {});
    ASSERT_FALSE(want.empty());

    auto got = lookup_asset("/index.html");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::string(got->begin(), got->end()), want);

    // Near misses in slash, suffix, trailing space or case all find nothing, as do the empty key
    // and the root.
    for (auto key : {"index.html", "/index.htm", "/index.html ", "/INDEX.html", "", "/"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(lookup_asset(key).has_value());
    }
}

TEST(EmbeddedAssets, StoredCompressed)
{
    auto table = embedded_table();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_LT(table[0].brotli.size(), table[0].plain_size / 2);
}

}  // namespace
}  // namespace zelmar::assets
