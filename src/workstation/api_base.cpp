/*
 * Works out the base address of the service API. A given address that is valid UTF-8 and not blank
 * wins; otherwise the site's origin is used, and a loopback development front end is sent on to
 * its API port. Either way the candidate is trimmed and stripped of trailing slashes, and only
 * https or loopback http passes.
 */
#include "workstation/api_base.h"

#include <fmt/format.h>

#include "base/environment.h"
#include "base/text.h"
#include "base/url.h"

namespace zelmar::workstation {

namespace {

constexpr std::uint16_t dev_front_end_port = 5173;
constexpr std::uint16_t dev_api_port = 8000;

// The site's origin written out; a loopback development front end (the port
// 5173 named in the address) hands its API calls to the port 8000.
std::string origin_candidate(const Url& site)
{
    auto origin = site.origin();
    if (origin.is_opaque())
        return origin.serialize();
    auto text = origin.serialize();
    if (is_localhost_url(text) && site.port() == dev_front_end_port)
        return fmt::format("{}://{}:{}", origin.scheme(), origin.host(), dev_api_port);
    return text;
}

}  // namespace

std::string without_trailing_slashes(std::string_view text)
{
    while (text.ends_with('/'))
        text.remove_suffix(1);
    return std::string(text);
}

bool is_localhost_url(std::string_view text)
{
    auto url = Url::parse(text);
    if (!url || url->scheme() != "http" || !url->host())
        return false;
    const auto& host = *url->host();
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

Result<std::string> api_base_url(const Url& site, std::optional<std::string_view> api_url)
{
    std::string candidate;
    if (api_url && text::is_valid_utf8(*api_url) && !text::is_blank(*api_url))
        candidate = std::string(*api_url);
    else
        candidate = origin_candidate(site);
    auto base = without_trailing_slashes(text::trim(candidate));
    if (base.starts_with("https://") || is_localhost_url(base))
        return base;
    return fail(fmt::format("refusing a non-HTTPS API address: {}", base));
}

Result<std::string> api_base_url(const Url& site)
{
    return api_base_url(site, environment_value(api_url_variable));
}

}  // namespace zelmar::workstation
