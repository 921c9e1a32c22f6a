#pragma once

// Semantic versions (semver.org 2.0.0), as the update feed and the update
// signatures write them: "1.4.0", "2.0.0-rc.1", "1.0.0+build.7".

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelmar::updates {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;  // without the "-"; empty: none
    std::string build;  // without the "+"; empty: none

    // Strict: three numbers without leading zeros, dot-separated pre-release
    // and build identifiers of [0-9A-Za-z-], numeric pre-release identifiers
    // without leading zeros. Leading "v" characters are not skipped here.
    static Result<SemVer> parse(std::string_view text);

    // major.minor.patch, then "-" and the pre-release, then "+" and the build.
    std::string to_string() const;

    // Precedence: the three numbers, then the pre-release (a version without
    // one ranks above the same version with one); the build metadata only
    // decides between versions that are equal in all of that (none ranks
    // lowest).
    friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
    friend bool operator==(const SemVer& a, const SemVer& b) = default;
};

// The text without its leading "v" characters (any number of them).
std::string_view without_leading_v(std::string_view text);

}  // namespace zelmar::updates
