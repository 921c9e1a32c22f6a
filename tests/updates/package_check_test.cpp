/*
 * Tests verify_package. It takes the package bytes, a ReleaseInfo as announced by the update feed,
 * the base64 public key and the requireSignedVersion flag. It checks the minisign signature, then
 * compares the version named in the signed trusted comment with the announced one. The key pair is
 * made once per suite, and each case signs the package live with its own trusted comment.
 */
#include "updates/package_check.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/minisign_tool.h"

namespace zelmar::updates {
namespace {

using testing::MinisignKeys;

class PackageCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() { keys = new MinisignKeys(); }
    static void TearDownTestSuite() { delete keys; }

    static ReleaseInfo release(std::string version, std::string signature)
    {
        // The URL is the same in every case; only the version and the signature vary.
        return ReleaseInfo{.version = std::move(version), .url = "https://dl.zelmar.be/z", .signature = std::move(signature)};
    }

    static inline MinisignKeys* keys = nullptr;
};

TEST_F(PackageCheck, TheSignedVersionMustBeTheAnnouncedOne)
{
    const std::string package = "package bytes";
    const std::string unsigned_text =
        "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
        "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.";
    // The error for a signed version that differs from the announced one. The cases with `require`
    // false show it is given whether or not the version is required.
    auto tampered = [](std::string_view signed_for, std::string_view announced) {
        return fmt::format("The update was signed for version {} but the update endpoint announced version {}. The "
                           "endpoint response may have been tampered with to force installing a different release.",
                           signed_for, announced);
    };
    struct Case {
        std::string comment;
        std::string announced;
        bool require;
        std::string want;
    };
    // The comment splits into parts at tabs only, and the first part starting with "version:"
    // names the signed version. Leading 'v's are dropped when a semantic version follows, build
    // metadata after '+' must still match, and an empty version is compared as empty. With no
    // version part, unsigned_text is the result only when `require` is true.
    const Case cases[] = {
        {"timestamp:1\tfile:z\tversion:0.2.0", "0.2.0", true, "ok"},
        {"version:0.2.0", "0.2.0", true, "ok"},
        {"version:v0.2.0", "0.2.0", true, "ok"},
        {"version:vv0.2.0-rc.1+b7", "0.2.0-rc.1+b7", true, "ok"},
        {"version:0.2.0\tversion:0.3.0", "0.2.0", true, "ok"},
        {"version:0.3.0", "0.2.0", true, tampered("0.3.0", "0.2.0")},
        {"version:0.2.0+other", "0.2.0+b7", true, tampered("0.2.0+other", "0.2.0+b7")},
        {"version:0.2.0", "0.2.0", false, "ok"},
        {"version:0.3.0", "0.2.0", false, tampered("0.3.0", "0.2.0")},
        // Only a part that starts with the eight characters counts.
        {"timestamp:1 version:0.2.0", "0.2.0", true, unsigned_text},
        {"Version:0.2.0", "0.2.0", true, unsigned_text},
        {"timestamp:1", "0.2.0", true, unsigned_text},
        {"timestamp:1", "0.2.0", false, "ok"},
        // Not semantic versions: compared as written.
        {"version:nightly", "nightly", true, "ok"},
        {"version:vnightly", "nightly", true, tampered("vnightly", "nightly")},
        {"version:", "0.2.0", true, tampered("", "0.2.0")},
    };
    for (const auto& [comment, announced, require, want] : cases) {
        SCOPED_TRACE(comment);
        // sign_base64 gives the whole signature file in base64, the way a feed carries it.
        auto info = release(announced, keys->sign_base64(package, comment));
        auto checked = verify_package(package, info, keys->pubkey_base64(), require);
        EXPECT_EQ(checked ? std::string("ok") : checked.error().text, want);
    }

    // The key and the signature must decode first.
    auto info = release("0.2.0", "not base64");
    // An undecodable signature fails with the signature's message, even though the key is valid.
    EXPECT_EQ(verify_package(package, info, keys->pubkey_base64(), true).error().text,
              "invalid minisign signature: it is not base64: Invalid symbol 32, offset 3.");
    info.signature = keys->sign_base64(package, "version:0.2.0");
    // With a valid signature, an empty key string fails on the key.
    EXPECT_EQ(verify_package(package, info, "", true).error().text,
              "invalid minisign public key: 0 line(s), expected 2");
}

}  // namespace
}  // namespace zelmar::updates
