/*
 * Checks the ACL manifest built from the page command table: its key, its empty default
 * permissions, and exactly one allow set and one deny set per command, sorted by identifier. The
 * identifier of a set is the command with underscores turned to dashes, prefixed by allow- or
 * deny-. Each set names only its own command, and only on its own side.
 */
#include "core/app_manifest.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace zelmar {
namespace {

TEST(AppManifest, OneAllowAndOneDenyPerCommandOrderedByIdentifier)
{
    auto manifest = app_manifest();
    EXPECT_EQ(manifest.key, "__app-acl__");
    EXPECT_TRUE(manifest.default_permissions.empty());
    ASSERT_EQ(page_commands().size(), 19u);
    // 38 is two sets for each of the 19 commands.
    ASSERT_EQ(manifest.permissions.size(), 38u);
    EXPECT_TRUE(std::is_sorted(manifest.permissions.begin(), manifest.permissions.end(),
                               [](auto& a, auto& b) { return a.identifier < b.identifier; }));

    for (auto command : page_commands()) {
        SCOPED_TRACE(command);
        std::string dashed(command);
        // A command spelt capture_window would be looked for as allow-capture-window and
        // deny-capture-window.
        std::replace(dashed.begin(), dashed.end(), '_', '-');
        auto find = [&](const std::string& id) {
            return std::find_if(manifest.permissions.begin(), manifest.permissions.end(),
                                [&](auto& p) { return p.identifier == id; });
        };
        auto allow = find("allow-" + dashed);
        auto deny = find("deny-" + dashed);
        ASSERT_NE(allow, manifest.permissions.end());
        ASSERT_NE(deny, manifest.permissions.end());
        // The allow set lists just this one command, and its deny list stays empty; the deny set
        // mirrors it.
        EXPECT_EQ(allow->allow, std::vector<std::string>{std::string(command)});
        EXPECT_TRUE(allow->deny.empty());
        EXPECT_EQ(deny->deny, std::vector<std::string>{std::string(command)});
        EXPECT_TRUE(deny->allow.empty());
    }
    // Spot checks of the naming rule against the table's own words.
    EXPECT_EQ(manifest.permissions.front().identifier, "allow-capture-window");
    EXPECT_EQ(manifest.permissions.back().identifier, "deny-workstation-status");
}

}  // namespace
}  // namespace zelmar
