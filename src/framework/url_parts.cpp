/*
 * Splits an absolute URL into scheme, host, port, path, query and fragment with a small
 * hand-written scan, lowering the scheme and host. The scan trims both ends, takes the scheme up
 * to the first colon, cuts the fragment and then the query off the end, and splits off an
 * authority only when two slashes follow. Special schemes (http, https, ws, wss, ftp, file) also
 * take backslashes as slashes and get "/" for an empty path; all other special schemes but file
 * must have a host.
 */
#include "framework/url_parts.h"

#include <cctype>

namespace zelmar::framework {

namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A scheme outside this list has no default port, so any explicit port it carries is kept.
std::optional<std::uint16_t> default_port(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

// Special means having a default port, or being file; it turns backslashes into slashes and, file
// aside, makes a host mandatory.
bool is_special(std::string_view scheme)
{
    return default_port(scheme).has_value() || scheme == "file";
}

}  // namespace

std::optional<UrlParts> split_url(std::string_view text)
{
    // Leading and trailing C0 controls and spaces are not part of a URL.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20)
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20)
        text.remove_suffix(1);

    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    for (char c : text.substr(0, colon))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return std::nullopt;

    UrlParts parts;
    parts.scheme = lower(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);

    // The fragment is cut before the query, so a '?' after '#' stays in the fragment: "a?b#c?d"
    // gives query "b" and fragment "c?d".
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        parts.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }

    bool special = is_special(parts.scheme);
    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
        rest.remove_prefix(2);
        std::size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end]))
            ++end;
        std::string_view authority = rest.substr(0, end);
        rest.remove_prefix(end);
        if (auto at = authority.rfind('@'); at != std::string_view::npos)
            authority.remove_prefix(at + 1);
        std::string_view host = authority;
        std::string_view port;
        // A bracketed IPv6 host keeps its brackets, and only ":port" may follow the closing
        // bracket; "[::1]x" gives none.
        if (!authority.empty() && authority.front() == '[') {
            auto close = authority.find(']');
            if (close == std::string_view::npos)
                return std::nullopt;
            host = authority.substr(0, close + 1);
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':')
                    return std::nullopt;
                port = after.substr(1);
            }
        } else if (auto port_colon = authority.rfind(':'); port_colon != std::string_view::npos) {
            host = authority.substr(0, port_colon);
            port = authority.substr(port_colon + 1);
        }
        if (special && parts.scheme != "file" && host.empty())
            return std::nullopt;
        // An empty port, as in "h:", leaves the port none; digits are summed one at a time and the
        // cap is checked after each, so "99999" fails at its fifth digit without overflowing.
        if (!port.empty()) {
            unsigned long value = 0;
            for (char c : port) {
                if (!std::isdigit(static_cast<unsigned char>(c)))
                    return std::nullopt;
                value = value * 10 + static_cast<unsigned long>(c - '0');
                if (value > 65535)
                    return std::nullopt;
            }
            if (default_port(parts.scheme) != static_cast<std::uint16_t>(value))
                parts.port = static_cast<std::uint16_t>(value);
        }
        parts.host = lower(host);
        parts.path = rest.empty() && special ? "/" : std::string(rest);
    } else {
        if (special && parts.scheme != "file")
            return std::nullopt;  // "https:x" is not a URL this framework deals in
        parts.path = std::string(rest);
    }
    for (char& c : parts.path)
        if (c == '\\' && special)
            c = '/';
    return parts;
}

}  // namespace zelmar::framework
