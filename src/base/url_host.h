#pragma once

// The URL Standard's host parser: domains (percent-decoded, through IDNA),
// IPv4 addresses in all the forms browsers accept, IPv6 addresses, and the
// opaque hosts of non-special URLs. Used by the URL parser.

#include <expected>
#include <string>
#include <string_view>

#include "base/url.h"

namespace zelmar::url_host {

struct Host {
    HostKind kind = HostKind::empty;
    std::string text;  // serialised: "example.be", "10.0.0.1", "[::1]", ""
};

// Parses the host text between "//" (and any user info) and the port or path.
// For a special URL (opaque false) the text must not be empty.
std::expected<Host, UrlFailure> parse_host(std::string_view input, bool opaque);

// The standard's "domain to ASCII" with beStrict false: UTS #46 processing,
// nontransitional, CheckBidi and CheckJoiners on, CheckHyphens,
// UseSTD3ASCIIRules and VerifyDnsLength off. A domain of ASCII only skips
// UTS #46 and is only lower-cased. The input is valid UTF-8.
std::expected<std::string, UrlFailure> domain_to_ascii(std::string_view domain);

}  // namespace zelmar::url_host
