/*
 * Turns the update feed's JSON body into a ReleaseManifest and picks the entry for this build from
 * it. The JSON reader fills RawManifest through the read_value overloads, and each overload checks
 * one member's text as it is read: version, URL, date-time or platform map. parse_release_manifest
 * then checks the members against each other and moves their values into the result.
 * select_platform looks the keys from platform_keys up in that result, and parse_rfc3339 is the
 * date-time reader behind pub_date.
 */
#include "updates/release_manifest.h"

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/json_writer.h"
#include "base/url.h"

namespace zelmar::updates {

namespace {

// The value types of the manifest's members that have rules of their own.
struct VersionText {
    SemVer value;
};
struct UrlText {
    std::string href;
};
struct DateTime {
    PublicationTime value;
};
struct Platforms {
    std::vector<std::pair<std::string, PlatformEntry>> entries;
};

// Builds the reader-style error for a string member whose text has the wrong form, with the text
// quoted as JSON.
std::unexpected<Error> invalid_string(std::string_view value, std::string_view expected)
{
    return fail(fmt::format("invalid value: string {}, expected {}", json::quoted(value), expected));
}

Status read_value(json::Reader& reader, VersionText& out)
{
    auto text = TRY(reader.read_string());
    // Leading "v"s are dropped first, so "v1.2.0" and "vv1.2.0" both read as 1.2.0; what is left
    // must pass the strict SemVer parse.
    out.value = TRY(SemVer::parse(without_leading_v(text)));
    return ok();
}

Status read_value(json::Reader& reader, UrlText& out)
{
    auto text = TRY(reader.read_string());
    auto url = Url::parse(text);
    if (!url)
        return invalid_string(text, "an absolute URL");
    // The member keeps the parser's written form rather than the feed's text, so the URLs read
    // here are as the URL parser writes them.
    out.href = url->href();
    return ok();
}

Status read_value(json::Reader& reader, DateTime& out)
{
    auto text = TRY(reader.read_string());
    // Any text that parse_rfc3339 refuses, such as a valid date with a bad offset, fails the whole
    // manifest here; pub_date is left empty only when it is absent.
    auto when = parse_rfc3339(text);
    if (!when)
        return invalid_string(text, "an RFC 3339 date-time");
    out.value = *when;
    return ok();
}

struct RawEntry {
    UrlText url;
    std::string signature;
};

// A platform entry needs both members; read_record fails the manifest when either one is missing.
constexpr json::Field<RawEntry> entry_fields[] = {
    json::field<&RawEntry::url>("url", json::Presence::Required),
    json::field<&RawEntry::signature>("signature", json::Presence::Required),
};

Status read_value(json::Reader& reader, RawEntry& entry)
{
    return json::read_record(reader, entry, "struct PlatformEntry", entry_fields);
}

Status read_value(json::Reader& reader, Platforms& out)
{
    TRY_STATUS(reader.begin_object("a map"));
    // Each key is a platform name and its value is an entry object; the loop ends when next_key
    // gives none.
    while (auto key = TRY(reader.next_key())) {
        std::string name(*key);
        // A linear scan of the names read so far: a name given twice fails with the JSON reader's
        // duplicate-field error, which names the platform.
        for (const auto& [seen, _] : out.entries) {
            if (seen == name)
                return json::detail::duplicate_field(name);
        }
        RawEntry entry;
        TRY_STATUS(read_value(reader, entry));
        // Stored in feed order; since duplicate names are rejected above, each name maps to one
        // entry.
        out.entries.emplace_back(std::move(name), PlatformEntry{std::move(entry.url.href), std::move(entry.signature)});
    }
    return ok();
}

struct RawManifest {
    std::optional<VersionText> version;
    std::optional<VersionText> name;
    std::optional<std::string> notes;
    std::optional<DateTime> pub_date;
    std::optional<Platforms> platforms;
    std::optional<UrlText> url;
    std::optional<std::string> signature;
};

// The reader treats every member as optional; parse_release_manifest decides afterwards which
// members must be there and which may not appear together.
constexpr json::Field<RawManifest> manifest_fields[] = {
    json::field<&RawManifest::version>("version", json::Presence::Optional),
    json::field<&RawManifest::name>("name", json::Presence::Optional),
    json::field<&RawManifest::notes>("notes", json::Presence::Optional),
    json::field<&RawManifest::pub_date>("pub_date", json::Presence::Optional),
    json::field<&RawManifest::platforms>("platforms", json::Presence::Optional),
    json::field<&RawManifest::url>("url", json::Presence::Optional),
    json::field<&RawManifest::signature>("signature", json::Presence::Optional),
};

Status read_value(json::Reader& reader, RawManifest& manifest)
{
    // Only an object: an array of the members in order is no manifest.
    if (TRY(reader.peek()) != json::Kind::Object)
        return std::unexpected(reader.invalid_type("struct ReleaseManifest"));
    return json::read_record(reader, manifest, "struct ReleaseManifest", manifest_fields);
}

// A day that the calendar has (30 February has none).
bool valid_date(int year, unsigned month, unsigned day)
{
    // year_month_day::ok checks the day against the month's length and leap years: 2024-02-29
    // passes, 2023-02-29 does not.
    return std::chrono::year_month_day{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}}.ok();
}

}  // namespace

Result<ReleaseManifest> parse_release_manifest(std::string_view json)
{
    auto raw = TRY(json::parse<RawManifest>(json));
    // "name" is another spelling of "version": giving both fails as if "version" were given twice,
    // and giving neither fails as if "version" were missing.
    if (raw.version && raw.name)
        return json::detail::duplicate_field("version");
    if (!raw.version && !raw.name)
        return json::detail::missing_field("version");

    ReleaseManifest manifest;
    // Takes whichever of the two was given; the checks above leave exactly one of them set.
    manifest.version = std::move(raw.version ? raw.version->value : raw.name->value);
    manifest.notes = std::move(raw.notes);
    if (raw.pub_date)
        manifest.pub_date = raw.pub_date->value;
    // A manifest with "platforms" returns here, so the top-level "url" and "signature" are neither
    // required nor kept, and every_platform stays empty.
    if (raw.platforms) {
        manifest.platforms = std::move(raw.platforms->entries);
        return manifest;
    }
    // Without "platforms", both top-level members must be there; url is checked first, so a
    // manifest missing both reports url.
    if (!raw.url)
        return fail("the `url` field was not set on the updater response");
    if (!raw.signature)
        return fail("the `signature` field was not set on the updater response");
    manifest.every_platform = PlatformEntry{std::move(raw.url->href), std::move(*raw.signature)};
    return manifest;
}

std::span<const std::string_view> platform_keys()
{
#if defined(__x86_64__)
    // The "-bin" key comes first, so it wins when the manifest has both; a processor not listed
    // here stops the build.
    static constexpr std::array<std::string_view, 2> keys = {"linux-x86_64-bin", "linux-x86_64"};
#elif defined(__aarch64__)
    static constexpr std::array<std::string_view, 2> keys = {"linux-aarch64-bin", "linux-aarch64"};
#else
#error "no update platform key for this processor"
#endif
    return keys;
}

Result<PlatformEntry> select_platform(const ReleaseManifest& manifest, std::span<const std::string_view> keys)
{
    // A manifest without "platforms" has a top-level entry that serves every key; the error branch
    // covers a manifest that has neither.
    if (!manifest.platforms) {
        if (manifest.every_platform)
            return *manifest.every_platform;
        return fail("the `url` field was not set on the updater response");
    }
    // The order of the keys decides, not the feed's order: when both "linux-x86_64-bin" and
    // "linux-x86_64" are present, the first key's entry is returned wherever it stands in the map.
    for (auto key : keys) {
        for (const auto& [name, entry] : *manifest.platforms) {
            if (name == key)
                return entry;
        }
    }
    // Lists the keys tried, each quoted and separated by commas, inside the brackets of the
    // message; an empty key list gives "[]".
    std::string tried;
    for (auto key : keys) {
        if (!tried.empty())
            tried += ", ";
        tried += json::quoted(key);
    }
    return fail(fmt::format("None of the fallback platforms `[{}]` were found in the response `platforms` object", tried));
}

std::optional<PublicationTime> parse_rfc3339(std::string_view text)
{
    // date-time = full-date "T" full-time; full-time = partial-time time-offset
    // e.g. 1985-04-12T23:20:50.52Z, 1996-12-19T16:39:57-08:00
    std::size_t at = 0;
    // Reads exactly `count` ASCII digits at `at` and moves past them; if the text is too short or
    // holds a non-digit, it returns none and leaves `at` unchanged.
    auto digits = [&](std::size_t count) -> std::optional<int> {
        if (at + count > text.size())
            return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            char c = text[at + i];
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + (c - '0');
        }
        at += count;
        return value;
    };
    // Accepts one character that is any of `choices`, so "Tt" takes either case, and moves past
    // it.
    auto literal = [&](std::string_view choices) {
        if (at < text.size() && choices.find(text[at]) != std::string_view::npos) {
            ++at;
            return true;
        }
        return false;
    };

    // The fields are read in grammar order, and any failure returns none at once, so a partial
    // text never yields a time.
    auto year = digits(4);
    if (!year || !literal("-"))
        return std::nullopt;
    auto month = digits(2);
    if (!month || !literal("-"))
        return std::nullopt;
    auto day = digits(2);
    if (!day || !literal("Tt"))
        return std::nullopt;
    auto hour = digits(2);
    if (!hour || !literal(":"))
        return std::nullopt;
    auto minute = digits(2);
    if (!minute || !literal(":"))
        return std::nullopt;
    auto second = digits(2);
    if (!second)
        return std::nullopt;
    std::chrono::milliseconds fraction{0};
    if (literal(".")) {
        std::size_t first = at;
        int millis = 0;
        int scale = 0;
        // Every digit of the fraction is consumed, but only the first three count: ".52" reads 52
        // at scale 2 and is scaled to 520 ms, while ".123456" gives 123 ms.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            if (scale < 3) {
                millis = millis * 10 + (text[at] - '0');
                ++scale;
            }
            ++at;
        }
        // A dot with no digit after it is not a date-time.
        if (at == first)
            return std::nullopt;
        for (; scale < 3; ++scale)
            millis *= 10;
        fraction = std::chrono::milliseconds{millis};
    }
    int offset_minutes = 0;
    // Without "Z", an offset of the form +hh:mm or -hh:mm must follow; hours above 23 or minutes
    // above 59 are refused.
    if (!literal("Zz")) {
        if (at >= text.size() || (text[at] != '+' && text[at] != '-'))
            return std::nullopt;
        const int sign = text[at] == '-' ? -1 : 1;
        ++at;
        auto offset_hour = digits(2);
        if (!offset_hour || !literal(":"))
            return std::nullopt;
        auto offset_minute = digits(2);
        if (!offset_minute || *offset_hour > 23 || *offset_minute > 59)
            return std::nullopt;
        // Signed minutes east of UTC: "-08:00" gives -480.
        offset_minutes = sign * (*offset_hour * 60 + *offset_minute);
    }
    // Any text left after the offset makes the whole text invalid.
    if (at != text.size())
        return std::nullopt;
    // A leap second (60) is allowed by the grammar and counts as the next second.
    if (*month < 1 || *month > 12 || !valid_date(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) ||
        *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;

    using namespace std::chrono;
    // Subtracting the offset turns local time into UTC: 1996-12-19T16:39:57-08:00 gains 480
    // minutes and becomes 1996-12-20T00:39:57Z, with days and hours carried over by time-point
    // arithmetic.
    const sys_days date{year_month_day{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                                       std::chrono::day{static_cast<unsigned>(*day)}}};
    // Milliseconds hold every year of four digits; the clock's own
    // nanoseconds end in 2262.
    return PublicationTime{date} + hours{*hour} + minutes{*minute} + seconds{*second} - minutes{offset_minutes} +
           fraction;
}

}  // namespace zelmar::updates
