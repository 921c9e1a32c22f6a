#pragma once

// The release feed: asks the update feed for a newer release, downloads its
// package and checks the package's minisign signature against the build's
// update key. Installing a package is the desktop's part: the updater
// plug-in (framework/updater.h).
//
// Its records go to the log at the levels a user reads them by:
//   error "failed to check for updates: {}"            (the feed was not reached)
//   error "update endpoint did not respond with a successful status code"
//   error "failed to deserialize update response: {}"  (JSON, but no manifest)
//   warn  "the update download URL {} does not use the `https` protocol"

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/url.h"
#include "platform/http_client.h"
#include "updates/package_check.h"
#include "updates/release_manifest.h"

namespace zelmar::updates {

// The configuration's "updater" section, as the updater reads it.
struct UpdaterSettings {
    std::string pubkey;  // base64 of a minisign public key file; may be blank
    bool require_signed_version = false;  // "requireSignedVersion"

    // Members of another type read as their defaults.
    static UpdaterSettings from_config(const nlohmann::json& section);
};

using HttpClientFactory =
    std::function<Result<std::unique_ptr<platform::HttpClient>>(platform::HttpClientOptions options)>;

// The clients' settings. The feed: the usual time-outs, no redirects, a small
// body. The download: redirects followed (it carries nothing secret), a size
// cap, a long total time with a low-speed limit that ends a stalled or
// dripping server.
platform::HttpClientOptions feed_client_options(std::string user_agent);
platform::HttpClientOptions download_client_options(std::string user_agent);

struct ReleaseFeedOptions {
    UpdaterSettings settings;
    std::string user_agent;
    // The running program's version, which a release must be newer than.
    std::string current_version;
    // Makes the feed's and the download's clients, once per request;
    // platform::make_http_client when none.
    HttpClientFactory make_client;
};

class ReleaseFeed {
public:
    explicit ReleaseFeed(ReleaseFeedOptions options);

    // The release that the feed names when it is newer than the running
    // version, for this platform; none when the feed answers 204 or names no
    // newer release. A stop ends the request ("cancelled"), with no record.
    Result<std::optional<ReleaseInfo>> fetch_release(const Url& feed, std::stop_token stop = {}) const;

    // The package's bytes, downloaded whole and verified. A signature of the
    // prehashed form is checked against the hash taken while the bytes
    // arrived, so the check adds no second pass over the package.
    Result<std::string> download_package(const ReleaseInfo& release, std::stop_token stop = {}) const;

    // `arrived`: the hash a download took of the package, when it took one.
    Status verify_package(std::string_view package, const ReleaseInfo& release,
                          const std::optional<ArrivedDigest>& arrived = std::nullopt) const;

private:
    Result<std::unique_ptr<platform::HttpClient>> client(platform::HttpClientOptions options) const;

    ReleaseFeedOptions m_options;
};

}  // namespace zelmar::updates
