/*
 * Tests SemVer. parse accepts only the major.minor.patch form with optional pre-release and build
 * parts, and its error names the first rule the text breaks. to_string gives the canonical form,
 * and comparison orders by precedence, with build metadata breaking ties. without_leading_v is
 * tested separately, since the parser itself refuses a leading v.
 */
#include "updates/semver.h"

#include <gtest/gtest.h>

namespace zelmar::updates {
namespace {

TEST(SemVer, ReadsOnlySemanticVersions)
{
    struct Case {
        std::string_view text;
        std::string_view want;  // the canonical form, or the error
    };
    // Numeric parts fit in 64 bits: 18446744073709551615 is the largest unsigned 64-bit value and
    // parses, while one more is too large. Leading zeros are refused in the numeric parts and in
    // numeric pre-release identifiers, but build identifiers keep them, as 007 shows. A sign, a
    // leading space or a v makes a part not a number.
    const Case cases[] = {
        {"0.1.0", "0.1.0"},
        {"10.20.30", "10.20.30"},
        {"1.0.0-alpha.1", "1.0.0-alpha.1"},
        {"1.0.0-0.3.7", "1.0.0-0.3.7"},
        {"1.0.0-x-y-z.--", "1.0.0-x-y-z.--"},
        {"1.0.0+20130313144700", "1.0.0+20130313144700"},
        {"1.0.0-beta+exp.sha.5114f85", "1.0.0-beta+exp.sha.5114f85"},
        {"1.0.0+build.007", "1.0.0+build.007"},
        {"18446744073709551615.0.0", "18446744073709551615.0.0"},
        {"", "invalid semantic version \"\": it does not have the form major.minor.patch"},
        {"1.2", "invalid semantic version \"1.2\": it does not have the form major.minor.patch"},
        {"1.2.3.4", "invalid semantic version \"1.2.3.4\": it does not have the form major.minor.patch"},
        {"v1.2.3", "invalid semantic version \"v1.2.3\": the major version is not a number"},
        {"01.2.3", "invalid semantic version \"01.2.3\": the major version has a leading zero"},
        {"1.02.3", "invalid semantic version \"1.02.3\": the minor version has a leading zero"},
        {"1.2.x", "invalid semantic version \"1.2.x\": the patch version is not a number"},
        {"1.2.-3", "invalid semantic version \"1.2.-3\": the patch version is not a number"},
        {" 1.2.3", "invalid semantic version \" 1.2.3\": the major version is not a number"},
        {"18446744073709551616.0.0",
         "invalid semantic version \"18446744073709551616.0.0\": the major version is too large"},
        {"1.2.3-", "invalid semantic version \"1.2.3-\": an empty pre-release identifier"},
        {"1.2.3-a..b", "invalid semantic version \"1.2.3-a..b\": an empty pre-release identifier"},
        {"1.2.3-01", "invalid semantic version \"1.2.3-01\": the pre-release identifier \"01\" has a leading zero"},
        {"1.2.3-ä", "invalid semantic version \"1.2.3-ä\": the pre-release identifier \"ä\" holds a character other "
                    "than [0-9A-Za-z-]"},
        {"1.2.3+", "invalid semantic version \"1.2.3+\": an empty build identifier"},
        {"1.2.3+a+b", "invalid semantic version \"1.2.3+a+b\": the build identifier \"a+b\" holds a character "
                      "other than [0-9A-Za-z-]"},
    };
    for (auto [text, want] : cases) {
        SCOPED_TRACE(text);
        auto got = SemVer::parse(text);
        // The canonical form is compared on success and the error text on failure, both as one
        // string.
        EXPECT_EQ(got ? got->to_string() : got.error().text, want);
    }
}

TEST(SemVer, OrdersByPrecedenceThenBuildMetadata)
{
    // Each is below the next.
    const std::string_view ascending[] = {
        "0.0.9",         "0.1.0-0",      "0.1.0-alpha",   "0.1.0-alpha.1", "0.1.0-alpha.beta", "0.1.0-beta",
        "0.1.0-beta.2",  "0.1.0-beta.11", "0.1.0-rc.1",   "0.1.0",         "0.1.0+1",          "0.1.0+2",
        "0.1.0+10",      "0.1.0+a",       "0.1.0+a.1",    "0.1.1",         "0.2.0",            "0.10.0",
        "1.0.0",         "18446744073709551615.0.0",
    };
    // Walks adjacent pairs of the list in order. The list covers these rules: numeric identifiers
    // compare as numbers (beta.2 below beta.11) and sort below alphanumeric ones (0 below alpha);
    // with the rest equal, fewer identifiers sort lower; a pre-release sorts below its release;
    // and build metadata then orders +1 below +2 below +10 below +a below +a.1.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        SCOPED_TRACE(std::string(ascending[i]) + " < " + std::string(ascending[i + 1]));
        auto lower = SemVer::parse(ascending[i]);
        auto higher = SemVer::parse(ascending[i + 1]);
        ASSERT_TRUE(lower && higher);
        EXPECT_LT(*lower, *higher);
        EXPECT_GT(*higher, *lower);
        EXPECT_NE(*lower, *higher);
    }
    EXPECT_EQ(*SemVer::parse("1.2.3-rc.1+b"), *SemVer::parse("1.2.3-rc.1+b"));
    // Build metadata is kept as written: "01" and "1" are not the same.
    EXPECT_NE(*SemVer::parse("1.2.3+01"), *SemVer::parse("1.2.3+1"));
}

TEST(SemVer, LeadingVsAreDroppedOnlyAtTheStart)
{
    // Only lowercase v is stripped, every repeat of it and only at the start; a lone v leaves an
    // empty string.
    EXPECT_EQ(without_leading_v("vvv1.2.3"), "1.2.3");
    EXPECT_EQ(without_leading_v("1.2.3-v"), "1.2.3-v");
    EXPECT_EQ(without_leading_v("V1"), "V1");
    EXPECT_EQ(without_leading_v("v"), "");
}

}  // namespace
}  // namespace zelmar::updates
