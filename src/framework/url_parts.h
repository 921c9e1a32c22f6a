#pragma once

// The few parts of an address that the framework itself compares (scheme,
// host, port, path). Kept behind this one function so that the program's
// URL parser can take its place in one spot.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelmar::framework {

struct UrlParts {
    std::string scheme;  // lower case, without ':'
    std::optional<std::string> host;  // lower case; none without "//"
    std::optional<std::uint16_t> port;  // none for the scheme's default
    std::string path;  // "/a/b", or the opaque path ("x@y" of "mailto:x@y")
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// None when text is not an absolute URL.
std::optional<UrlParts> split_url(std::string_view text);

}  // namespace zelmar::framework
