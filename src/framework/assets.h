#pragma once

// Built-in pages. They are served on a URI scheme of the framework's own, not
// http(s) and never a loopback host, so that no page of the web and no other
// program on the machine can pose as them. The host ends in ".invalid",
// which never resolves.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/url.h"

namespace zelmar::framework {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view asset_scheme = "zelmar";
inline constexpr std::string_view asset_host = "app.zelmar.invalid";
// "zelmar://app.zelmar.invalid"
std::string asset_origin();

// The address of a built-in page: asset_url("index.html") and
// asset_url("/index.html") both give "zelmar://app.zelmar.invalid/index.html";
// a query stays as given ("/index.html?noapp").
std::string asset_url(std::string_view path);

// Whether url is served from the assets: the asset scheme with the asset host
// (scheme and host compared without regard to case).
bool is_asset_url(std::string_view url);
bool is_asset_url(const Url& url);

// The embedded files, by exact key ("/index.html").
class Assets {
public:
    virtual ~Assets() = default;
    // The file's bytes, or none when there is no such key. May be called from
    // any thread.
    virtual std::optional<Bytes> get(std::string_view key) const = 0;
};

struct AssetResponse {
    Bytes body;
    std::string mime_type;
};

// Answers a request of the asset scheme: the key is the URL's path ("/" means
// "/index.html"), without query or fragment. An address of another scheme or
// host, or a missing key, is an error that names the address.
Result<AssetResponse> serve_asset(const Assets& assets, std::string_view url);

// By extension; "application/octet-stream" for anything unknown.
std::string_view mime_type_for(std::string_view path);

}  // namespace zelmar::framework
