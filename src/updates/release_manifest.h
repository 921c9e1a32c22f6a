#pragma once

// The release manifest that the update feed serves, one JSON object:
//
//   {"version": "1.2.0", "notes": "...", "pub_date": "2025-03-01T10:00:00Z",
//    "platforms": {"linux-x86_64-bin": {"url": "https://...", "signature": "..."}}}
//
// or, for every platform at once, "url" and "signature" at the top in place of
// "platforms". Members other than these are ignored; a member given twice
// fails.

#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "updates/semver.h"

namespace zelmar::updates {

// A publication time, to the millisecond, for any year a date-time can name.
using PublicationTime = std::chrono::sys_time<std::chrono::milliseconds>;

struct PlatformEntry {
    std::string url;  // an absolute URL, as the URL parser writes it
    std::string signature;  // base64 of a minisign signature file
};

struct ReleaseManifest {
    SemVer version;  // from "version" or "name", leading "v"s dropped
    std::optional<std::string> notes;
    std::optional<PublicationTime> pub_date;
    // In the feed's order.
    std::optional<std::vector<std::pair<std::string, PlatformEntry>>> platforms;
    // The top-level url and signature; only without "platforms".
    std::optional<PlatformEntry> every_platform;
};

// What the updater keeps of a newer release to download, verify and install it.
struct ReleaseInfo {
    std::string version;  // canonical, without a leading "v"
    std::optional<std::string> notes;
    std::optional<PublicationTime> pub_date;
    std::string url;
    std::string signature;
};

// Reads a feed body that is JSON already (the caller tells a body that is not
// JSON at all apart). Errors are the JSON reader's texts ("missing field
// `version`", "duplicate field `url`", ...), "the `url` field was not set on
// the updater response" and "the `signature` field was not set on the updater
// response".
Result<ReleaseManifest> parse_release_manifest(std::string_view json);

// The platform keys of this build, in the order they are looked for: the
// operating system and processor with the package kind ("-bin", the bare
// executable), then without it.
std::span<const std::string_view> platform_keys();

// The manifest's entry for the first of `keys` that it has (the top-level
// one without "platforms"); "None of the fallback platforms `[...]` were
// found in the response `platforms` object" when it has none of them.
Result<PlatformEntry> select_platform(const ReleaseManifest& manifest, std::span<const std::string_view> keys);

// An RFC 3339 date-time ("2025-03-01T10:00:00.5+01:00"), fractions of a
// millisecond dropped; none for any other text.
std::optional<PublicationTime> parse_rfc3339(std::string_view text);

}  // namespace zelmar::updates
