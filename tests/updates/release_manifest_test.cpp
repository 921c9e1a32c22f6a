/*
 * Tests reading a release manifest: parse_release_manifest turns the feed's JSON into a version,
 * optional notes and publish date, and either top-level or per-platform entries, and
 * select_platform then picks this build's entry from the keys given by platform_keys(). The read
 * helper joins both steps into one line, so each case is just a JSON text and the line it should
 * give. The cases cover the accepted forms and each parse error. A second test checks
 * parse_rfc3339 on its own, comparing each result as milliseconds since the epoch.
 */
#include "updates/release_manifest.h"

#include <gtest/gtest.h>

namespace zelmar::updates {
namespace {

using namespace std::chrono;

// The manifest read and its entry for this build, as one line, or the error.
std::string read(std::string_view json)
{
    // On a parse error the result is the error text alone, and select_platform is never called.
    auto manifest = parse_release_manifest(json);
    if (!manifest)
        return manifest.error().text;
    // platform_keys() is this build's list of keys, tried in order; the error text lists them when
    // none of them is present.
    auto entry = select_platform(*manifest, platform_keys());
    std::string out = manifest->version.to_string();
    if (manifest->notes)
        out += " notes=" + *manifest->notes;
    // The date prints as whole seconds since the epoch, so any fraction of a second is dropped
    // from the line.
    if (manifest->pub_date)
        out += " date=" + std::to_string(duration_cast<seconds>(manifest->pub_date->time_since_epoch()).count());
    // A missing entry prints " / " and its error instead of the url and signature, so the version
    // still shows.
    out += entry ? " " + entry->url + " " + entry->signature : " / " + entry.error().text;
    return out;
}

TEST(ReleaseManifest, ReadsTheFeedsForms)
{
    struct Case {
        std::string_view json;
        std::string_view want;
    };
    // Each expected line is the version, then notes= and date= when present, then the url and
    // signature or " / " and the error. Because "name" and "version" together count as a duplicate
    // `version`, "name" is an alias for it. With no platforms map, a missing url is reported
    // before a missing signature, as the case with neither shows.
    const Case cases[] = {
        // One entry for every platform.
        {R"({"version":"0.2.0","url":"https://dl.example/z","signature":"c2ln"})", "0.2.0 https://dl.example/z c2ln"},
        // "name" for "version", leading v's, notes, a date, other members.
        {R"({"name":"vv0.2.0-rc.1","notes":"fixes","pub_date":"2025-03-01T10:00:00Z","url":"https://dl.example/z",
            "signature":"s","extra":{"a":[1,2]}})",
         "0.2.0-rc.1 notes=fixes date=1740823200 https://dl.example/z s"},
        // The platforms: the first key of this build's list that is there,
        // and the top-level url then counts for nothing.
        {R"({"version":"1.0.0","url":"https://top.example/","signature":"top","platforms":{
            "windows-x86_64":{"url":"https://dl.example/win","signature":"w"},
            "linux-x86_64":{"url":"https://dl.example/linux","signature":"l"},
            "linux-x86_64-bin":{"url":"https://dl.example/bin","signature":"b"}}})",
         "1.0.0 https://dl.example/bin b"},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://dl.example/linux","signature":"l"}}})",
         "1.0.0 https://dl.example/linux l"},
        {R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"https://dl.example/win","signature":"w"}}})",
         "1.0.0 / None of the fallback platforms `[\"linux-x86_64-bin\", \"linux-x86_64\"]` were found in the "
         "response `platforms` object"},
        {R"({"version":"1.0.0","platforms":{}})",
         "1.0.0 / None of the fallback platforms `[\"linux-x86_64-bin\", \"linux-x86_64\"]` were found in the "
         "response `platforms` object"},
        // The URL as the parser writes it.
        {R"({"version":"1.0.0","url":"HTTPS://DL.Example:443/a/../z","signature":"s"})", "1.0.0 https://dl.example/z s"},
        // Null reads as missing.
        {R"({"version":"1.0.0","notes":null,"url":"https://dl.example/z","signature":"s"})",
         "1.0.0 https://dl.example/z s"},

        // Faults of the manifest.
        {R"({"url":"https://dl.example/z","signature":"s"})", "missing field `version`"},
        {R"({"version":"1.0.0","name":"1.0.0","url":"https://dl.example/z","signature":"s"})",
         "duplicate field `version`"},
        {R"({"version":"1.0.0","version":"2.0.0","url":"https://dl.example/z","signature":"s"})",
         "duplicate field `version`"},
        {R"({"version":"1.0","url":"https://dl.example/z","signature":"s"})",
         "invalid semantic version \"1.0\": it does not have the form major.minor.patch"},
        {R"({"version":1,"url":"https://dl.example/z","signature":"s"})",
         "invalid type: integer `1`, expected a string"},
        {R"({"version":"1.0.0","signature":"s"})", "the `url` field was not set on the updater response"},
        {R"({"version":"1.0.0","url":"https://dl.example/z"})",
         "the `signature` field was not set on the updater response"},
        {R"({"version":"1.0.0"})", "the `url` field was not set on the updater response"},
        {R"({"version":"1.0.0","url":"/relative","signature":"s"})",
         "invalid value: string \"/relative\", expected an absolute URL"},
        {R"({"version":"1.0.0","pub_date":"yesterday","url":"https://dl.example/z","signature":"s"})",
         "invalid value: string \"yesterday\", expected an RFC 3339 date-time"},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://dl.example/z"}}})",
         "missing field `signature`"},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://a.example/","signature":"a"},
            "linux-x86_64":{"url":"https://b.example/","signature":"b"}}})",
         "duplicate field `linux-x86_64`"},
        {R"({"version":"1.0.0","platforms":[]})", "invalid type: sequence, expected a map"},
        {R"(["1.0.0","https://dl.example/z","s"])", "invalid type: sequence, expected struct ReleaseManifest"},
        {R"("1.0.0")", "invalid type: string \"1.0.0\", expected struct ReleaseManifest"},
        {R"(null)", "invalid type: null, expected struct ReleaseManifest"},
    };
    // The cases are string_views into literals, so each is copied by value.
    for (auto [json, want] : cases) {
        SCOPED_TRACE(json);
        EXPECT_EQ(read(json), want);
    }
}

TEST(Rfc3339, ReadsDateTimesWithTheirOffsets)
{
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> want;  // milliseconds since 1970
    };
    // An offset is subtracted to reach UTC: 11:00 at +01:00 and 09:30 at -00:30 both equal 10:00Z.
    // A fraction is truncated to milliseconds, so .25 gives 250 and .123456789123 gives 123.
    // Lowercase t and z are accepted. A missing offset, a space separator, an empty fraction, an
    // offset without a colon, a 24-hour offset, trailing space, a date alone and an empty text are
    // each rejected, as are Feb 29 outside a leap year, month 13 and hour 24.
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2025-03-01T10:00:00Z", 1740823200000},
        {"2025-03-01t10:00:00z", 1740823200000},
        {"2025-03-01T11:00:00+01:00", 1740823200000},
        {"2025-03-01T09:30:00-00:30", 1740823200000},
        {"2025-03-01T10:00:00.25Z", 1740823200250},
        {"2025-03-01T10:00:00.123456789123Z", 1740823200123},
        {"2024-02-29T00:00:00Z", 1709164800000},
        {"2016-12-31T23:59:60Z", 1483228800000},
        {"4050-03-01T10:00:00+01:00", 65643642000000},
        {"0000-01-01T00:00:00Z", -62167219200000},
        {"9999-12-31T23:59:59.999Z", 253402300799999},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2025-13-01T10:00:00Z", std::nullopt},
        {"2025-03-01T24:00:00Z", std::nullopt},
        {"2025-03-01T10:00:00", std::nullopt},
        {"2025-03-01 10:00:00Z", std::nullopt},
        {"2025-03-01T10:00:00.Z", std::nullopt},
        {"2025-03-01T10:00:00+0100", std::nullopt},
        {"2025-03-01T10:00:00+24:00", std::nullopt},
        {"2025-03-01T10:00:00Z ", std::nullopt},
        {"2025-03-01", std::nullopt},
        {"", std::nullopt},
    };
    for (auto [text, want] : cases) {
        SCOPED_TRACE(text);
        auto got = parse_rfc3339(text);
        // Stops the case when only one side has a value, so *want is read only when a value is
        // expected.
        ASSERT_EQ(got.has_value(), want.has_value());
        if (got) {
            EXPECT_EQ(duration_cast<milliseconds>(got->time_since_epoch()).count(), *want);
        }
    }
}

}  // namespace
}  // namespace zelmar::updates
