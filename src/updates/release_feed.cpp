/*
 * Asks the feed for its release manifest and keeps it only when it is newer than the running
 * version and has an entry for this platform. Then downloads that release's package and verifies
 * it with the configured key and signed-version rule. Every request makes its own client through
 * client(). When the signature is of the prehashed form, the download feeds each body piece to a
 * BLAKE2b-512 hasher. Its size and digest then go to verify_package, so the package need not be
 * hashed again.
 */
#include "updates/release_feed.h"

#include <utility>

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/log.h"
#include "updates/package_check.h"

namespace zelmar::updates {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view log_target = "zelmar_desktop::updates";

// 1 << 20 is 1,048,576 bytes for a feed answer; the package cap below, 512 << 20, is 536,870,912
// bytes.
constexpr std::size_t feed_body_limit = std::size_t{1} << 20;
// Well above the program's executable; a feed cannot make the download fill
// the memory.
constexpr std::size_t package_size_limit = std::size_t{512} << 20;

bool is_success(int status)
{
    // Only 2xx passes. fetch_release treats 204 before calling this, so 204 means no update rather
    // than an empty body.
    return status >= 200 && status <= 299;
}

}  // namespace

UpdaterSettings UpdaterSettings::from_config(const nlohmann::json& section)
{
    UpdaterSettings settings;
    // A section that is not an object, or is absent, gives an empty pubkey and
    // require_signed_version off.
    if (!section.is_object())
        return settings;
    if (auto key = section.find("pubkey"); key != section.end() && key->is_string())
        settings.pubkey = key->get<std::string>();
    if (auto require = section.find("requireSignedVersion"); require != section.end() && require->is_boolean())
        settings.require_signed_version = require->get<bool>();
    return settings;
}

platform::HttpClientOptions feed_client_options(std::string user_agent)
{
    return {
        .user_agent = std::move(user_agent),
        .connect_timeout = 10s,
        .timeout = 30s,
        .follow_redirects = false,
        .max_body_bytes = feed_body_limit,
    };
}

platform::HttpClientOptions download_client_options(std::string user_agent)
{
    return {
        .user_agent = std::move(user_agent),
        .connect_timeout = 10s,
        .timeout = 1h,
        .follow_redirects = true,
        .max_body_bytes = package_size_limit,
        .low_speed_bytes = 1024,
        .low_speed_time = 60s,
    };
}

ReleaseFeed::ReleaseFeed(ReleaseFeedOptions options) : m_options(std::move(options)) {}

Result<std::unique_ptr<platform::HttpClient>> ReleaseFeed::client(platform::HttpClientOptions options) const
{
    // An empty std::function falls back to the platform's client with the same options.
    if (m_options.make_client)
        return m_options.make_client(std::move(options));
    return platform::make_http_client(std::move(options));
}

Result<std::optional<ReleaseInfo>> ReleaseFeed::fetch_release(const Url& feed, std::stop_token stop) const
{
    auto client = TRY(this->client(feed_client_options(m_options.user_agent)));
    platform::HttpRequest request{
        .url = feed.href(),
        .headers = {{"Accept", "application/json"}},
        .stop = stop,
    };
    auto response = client->send(request);
    if (!response) {
        // A request stopped on purpose is no failure to reach the feed.
        if (!stop.stop_requested())
            log::error(log_target, "failed to check for updates: {}", response.error().text);
        // The transport's own error is returned unchanged, including the one a stop produces.
        return std::unexpected(std::move(response).error());
    }
    if (response->status == 204)
        return std::nullopt;
    if (!is_success(response->status)) {
        log::error(log_target, "update endpoint did not respond with a successful status code");
        return fail("Could not fetch a valid release JSON from the remote");
    }

    // A body that is no JSON at all is the transport's failure; JSON that is
    // no manifest is the feed's.
    if (!nlohmann::json::accept(response->body)) {
        // The parse runs only to get the parser's reason for the message. If it unexpectedly
        // succeeds, the text "not a JSON text" is used.
        auto parsed = json::parse_value(response->body);
        return fail(fmt::format("error decoding response body: {}",
                                parsed ? std::string("not a JSON text") : parsed.error().text));
    }
    auto manifest = parse_release_manifest(response->body);
    if (!manifest) {
        log::error(log_target, "failed to deserialize update response: {}", manifest.error().text);
        return std::unexpected(std::move(manifest).error());
    }

    // A running version that does not parse is an error, so no release is offered at all.
    auto current = SemVer::parse(without_leading_v(m_options.current_version));
    if (!current)
        return std::unexpected(std::move(current).error());
    // Only a strictly newer release counts. With current "v1.4.0" and a manifest of 1.4.0 or
    // 1.3.9, the result is no release.
    if (!(manifest->version > *current))
        return std::nullopt;

    // A newer release without an entry for this platform is an error, not "no update".
    auto entry = TRY(select_platform(*manifest, platform_keys()));
    return ReleaseInfo{
        .version = manifest->version.to_string(),
        .notes = std::move(manifest->notes),
        .pub_date = manifest->pub_date,
        .url = std::move(entry.url),
        .signature = std::move(entry.signature),
    };
}

Result<std::string> ReleaseFeed::download_package(const ReleaseInfo& release, std::stop_token stop) const
{
    // A URL that does not parse fails before any client is made.
    auto url = TRY(Url::parse(release.url));
    // A feed must not make the program read a local file or another protocol.
    if (url.scheme() != "https" && url.scheme() != "http")
        return fail(fmt::format("the update download URL {} is neither an https nor an http address", release.url));
    if (url.scheme() != "https")
        log::warn(log_target, "the update download URL {} does not use the `https` protocol", release.url);

    auto client = TRY(this->client(download_client_options(m_options.user_agent)));
    platform::HttpRequest request{
        .url = release.url,
        .headers = {{"Accept", "application/octet-stream"}},
        .stop = std::move(stop),
    };
    // The hash is taken of exactly the bytes that make the body; the check
    // uses it only when it covers the whole package (verify_package).
    std::optional<minisign::Blake2b512> hasher;
    // A signature that does not decode skips the hashing; the verify_package call below then
    // reports the decoding error.
    if (is_prehashed_signature(release)) {
        hasher.emplace();
        // The lambda holds `hasher` by reference, which stays valid because send returns before
        // `hasher` leaves this scope.
        request.on_body = [&hasher](std::string_view piece) { hasher->update(piece); };
    }
    auto response = TRY(client->send(request));
    if (!is_success(response.status)) {
        auto reason = platform::http_reason_phrase(response.status);
        return fail(fmt::format("Download request failed with status: {}{}{}", response.status,
                                reason.empty() ? "" : " ", reason));
    }
    std::string package = std::move(response.body);
    std::optional<ArrivedDigest> arrived;
    if (hasher) {
        // A finish that fails, as when the library cannot hash, leaves `arrived` empty, and the
        // check then reads the package bytes.
        const auto size = hasher->size();
        if (auto digest = hasher->finish())
            arrived = ArrivedDigest{.size = size, .digest = *digest};
    }
    // This is the member overload, which adds the configured key and signed-version rule.
    TRY_STATUS(verify_package(package, release, arrived));
    return package;
}

Status ReleaseFeed::verify_package(std::string_view package, const ReleaseInfo& release,
                                   const std::optional<ArrivedDigest>& arrived) const
{
    return updates::verify_package(package, release, m_options.settings.pubkey,
                                   m_options.settings.require_signed_version, arrived);
}

}  // namespace zelmar::updates
