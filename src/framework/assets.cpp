/*
 * Builds the addresses of built-in pages, recognises them, picks a MIME type from a path's
 * extension and answers a request from an Assets store. serve_asset ties these together: it
 * accepts only an asset URL, takes the URL's path as the key, turns an empty path or "/" into
 * "/index.html", and pairs the stored bytes with the type found for that key.
 */
#include "framework/assets.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/url.h"

namespace zelmar::framework {

std::string asset_origin()
{
    return fmt::format("{}://{}", asset_scheme, asset_host);
}

std::string asset_url(std::string_view path)
{
    std::string url = asset_origin();
    // A path without a leading slash gets one, so the origin and the path never run together.
    if (!path.starts_with('/'))
        url += '/';
    url += path;
    return url;
}

namespace {

bool same_text_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

bool is_asset_url(std::string_view url)
{
    auto parsed = Url::parse(url);
    return parsed && is_asset_url(*parsed);
}

bool is_asset_url(const Url& url)
{
    // The URL parser keeps the case of a host under a scheme of its own.
    return url.scheme() == asset_scheme && url.host() && same_text_ignoring_case(*url.host(), asset_host) &&
           !url.port();
}

std::string_view mime_type_for(std::string_view path)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain"},
        {".webp", "image/webp"},
    }};
    // The last dot decides: "/a.min.js" gives ".js"; "/dir.v2/file" gives ".v2/file", which
    // matches nothing and falls back to octet-stream.
    auto dot = path.rfind('.');
    if (dot == std::string_view::npos)
        return "application/octet-stream";
    std::string ext(path.substr(dot));
    // Lowercased so that "/logo.PNG" matches ".png".
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (auto& [suffix, type] : types)
        if (suffix == ext)
            return type;
    return "application/octet-stream";
}

Result<AssetResponse> serve_asset(const Assets& assets, std::string_view url)
{
    if (!is_asset_url(url))
        return fail(fmt::format("not a built-in page: {}", url));
    // Parsing already succeeded on this same text inside is_asset_url, so parsed is not checked
    // again.
    auto parsed = Url::parse(url);
    std::string key = parsed->path();
    if (key.empty() || key == "/")
        key = "/index.html";
    auto body = assets.get(key);
    if (!body)
        return fail(fmt::format("no built-in page {}", key));
    return AssetResponse{std::move(*body), std::string(mime_type_for(key))};
}

}  // namespace zelmar::framework
