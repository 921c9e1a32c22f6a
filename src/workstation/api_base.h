#pragma once

// The service API's base address, and the loopback test that decides where
// plain http is still acceptable.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelmar {
class Url;
}

namespace zelmar::workstation {

// The environment variable that points the program at another API address.
inline constexpr std::string_view api_url_variable = "ZELMAR_API_URL";

// ZELMAR_API_URL when it is set and not blank, else the site's origin (a
// loopback site on the port 5173, a development front end, maps to the port
// 8000, where its API runs); trimmed, without trailing slashes. An address
// that is neither https nor loopback http fails with "refusing a non-HTTPS
// API address: {}". Every service path hangs under it followed by "/api/v1".
Result<std::string> api_base_url(const Url& site);

// The same with the variable's value given (none: not set), for tests.
Result<std::string> api_base_url(const Url& site, std::optional<std::string_view> api_url);

// The text without every trailing "/".
std::string without_trailing_slashes(std::string_view text);

// Whether text is an http address of this machine: it parses as an absolute
// URL with the scheme http and the host localhost, 127.0.0.1 or [::1]. The
// host is the parser's, so user info cannot pose as the host
// ("http://localhost:x@evil.example" is evil.example's).
bool is_localhost_url(std::string_view text);

}  // namespace zelmar::workstation
