#pragma once

// URLs as browsers read them: the WHATWG URL Standard's basic URL parser, its
// serialiser, hosts (domains through IDNA, IPv4, IPv6, opaque hosts) and origins.
// Any bytes may be parsed: the answer is a URL or a named failure, never an
// exception. Input that is not valid UTF-8 is read with U+FFFD in place of
// each bad sequence, as a browser decoding the bytes would.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelmar {

// Why a text is not a URL. Each failure has the name that the URL Standard
// gives the validation error behind it (url_failure_name), and that name is
// the text of the Error that Url::parse returns.
enum class UrlFailure : std::uint8_t {
    missing_scheme_non_relative_url,  // no scheme, and no base (or an opaque one) to lean on
    host_missing,                     // "https://", "http://user@/"
    host_invalid_code_point,          // an opaque host with a forbidden host code point
    domain_to_ascii,                  // IDNA refused the domain, or it maps to nothing
    domain_invalid_code_point,        // a domain with a forbidden domain code point
    port_invalid,                     // something other than digits after the colon
    port_out_of_range,                // above 65535
    ipv4_too_many_parts,
    ipv4_non_numeric_part,
    ipv4_out_of_range_part,
    ipv6_unclosed,
    ipv6_invalid_compression,
    ipv6_too_many_pieces,
    ipv6_multiple_compression,
    ipv6_invalid_code_point,
    ipv6_too_few_pieces,
    ipv4_in_ipv6_too_many_pieces,
    ipv4_in_ipv6_invalid_code_point,
    ipv4_in_ipv6_out_of_range_part,
    ipv4_in_ipv6_too_few_parts,
};

// The standard's name, e.g. "missing-scheme-non-relative-URL", "port-out-of-range".
std::string_view url_failure_name(UrlFailure failure);

enum class HostKind : std::uint8_t {
    none,    // no host at all (mailto:, a non-special URL without "//")
    empty,   // the empty host ("file:///x", "foo://")
    domain,  // an ASCII domain, lower case, after IDNA
    ipv4,
    ipv6,    // serialised in brackets
    opaque,  // the host of a non-special URL, percent-encoded as written
};

// An origin: either opaque ("null"), or the scheme, host and port of a
// special URL. Opaque origins are the same origin as no other origin, since a
// copied value no longer knows which URL it was made for.
class Origin {
public:
    static Origin opaque() { return Origin(); }
    static Origin tuple(std::string scheme, std::string host, std::optional<std::uint16_t> port);

    bool is_opaque() const { return m_opaque; }
    // Empty for an opaque origin.
    const std::string& scheme() const { return m_scheme; }
    // Serialised as in a URL: "example.be", "127.0.0.1", "[::1]".
    const std::string& host() const { return m_host; }
    // None for the scheme's default port.
    std::optional<std::uint16_t> port() const { return m_port; }

    // "https://example.be", "http://127.0.0.1:8000", or "null".
    std::string serialize() const;
    bool same_origin(const Origin& other) const;

private:
    Origin() = default;

    bool m_opaque = true;
    std::string m_scheme;
    std::string m_host;
    std::optional<std::uint16_t> m_port;
};

// A parsed URL. It is always a URL the parser produced: there is no empty or
// half-made Url.
class Url {
public:
    // Parses an absolute URL.
    static Result<Url> parse(std::string_view input);
    // Parses a URL that may be relative to base.
    static Result<Url> parse(std::string_view input, const Url& base);
    // The same, with the failure as a value; base may be null.
    static std::expected<Url, UrlFailure> try_parse(std::string_view input, const Url* base = nullptr);

    // Resolves input against this URL (parse(input, *this)).
    Result<Url> resolve(std::string_view input) const { return parse(input, *this); }

    // The serialised URL, e.g. "https://zelmar.be/".
    const std::string& href() const { return m_href; }
    const std::string& serialize() const { return m_href; }
    // The serialisation without "#fragment".
    std::string_view href_without_fragment() const;

    // Lower case, without the ':'.
    const std::string& scheme() const { return m_scheme; }
    // http, https, ws, wss, ftp and file: the schemes with hosts of their own rules.
    bool is_special() const;
    // Percent-encoded, as in the serialisation; empty when absent.
    const std::string& username() const { return m_username; }
    const std::string& password() const { return m_password; }

    // The host as serialised; none when the URL has no host.
    const std::optional<std::string>& host() const { return m_host; }
    HostKind host_kind() const { return m_host_kind; }
    // The port when the URL names one other than its scheme's default.
    std::optional<std::uint16_t> port() const { return m_port; }
    // The port, else the scheme's default port; none for a scheme without one.
    std::optional<std::uint16_t> port_or_default() const;

    // mailto:, javascript:, data: and the like have one opaque path text
    // instead of a list of segments.
    bool has_opaque_path() const { return m_opaque_path; }
    // The path as serialised: "/a/b", or the opaque path's text.
    std::string path() const;
    // The segments of a list path; empty for an opaque path.
    std::span<const std::string> path_segments() const { return m_path; }

    // Without the '?' and the '#'; none when absent (an empty one is "").
    const std::optional<std::string>& query() const { return m_query; }
    const std::optional<std::string>& fragment() const { return m_fragment; }

    Origin origin() const;
    bool same_origin(const Url& other) const { return origin().same_origin(other.origin()); }

    friend bool operator==(const Url& a, const Url& b) { return a.m_href == b.m_href; }

private:
    friend class UrlParser;
    Url() = default;
    void update_href();

    std::string m_href;
    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    std::optional<std::string> m_host;
    HostKind m_host_kind = HostKind::none;
    std::optional<std::uint16_t> m_port;
    bool m_opaque_path = false;
    std::string m_opaque_path_text;
    std::vector<std::string> m_path;
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;
    std::size_t m_fragment_start = 0;  // where '#' stands in m_href, or its size
};

// The default port of a special scheme: ftp 21, http and ws 80, https and wss 443;
// none for file and every other scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

}  // namespace zelmar
