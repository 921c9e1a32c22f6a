/*
 * Parses URLs by the URL standard's basic parser. try_parse cleans the input, and UrlParser walks
 * it one byte at a time through a state machine that fills the fields of a Url. run ends with
 * update_href, which serializes those fields into m_href and records where the fragment begins.
 * Host text is handed to url_host::parse_host, and each component is percent-encoded through
 * url_encoding::append_encoded with its own set. Origin is derived from a parsed Url, and each
 * failure is a UrlFailure that url_failure_name turns into the standard's error name for the
 * Result form.
 */
#include "base/url.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/url_encoding.h"
#include "base/url_host.h"

namespace zelmar {

using url_encoding::append_encoded;

namespace {

bool is_ascii_alpha(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_digit(int c)
{
    return c >= '0' && c <= '9';
}

char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only a is folded to lowercase, so b must already be lowercase, as every literal passed here is.
bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != b[i])
            return false;
    }
    return true;
}

bool is_single_dot_segment(std::string_view s)
{
    return s == "." || equals_ignoring_case(s, "%2e");
}

bool is_double_dot_segment(std::string_view s)
{
    // ".%2E", "%2e." and "%2E%2E" all count as "..".
    return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.")
        || equals_ignoring_case(s, "%2e%2e");
}

// The '|' form is accepted here, but only the ':' form counts as normalized.
bool is_windows_drive_letter(std::string_view s)
{
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s)
{
    return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// "C:", "C|", "C:/x", "C|?q"; not "C:x".
bool starts_with_windows_drive_letter(std::string_view s)
{
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2)))
        return false;
    if (s.size() == 2)
        return true;
    // The third byte must end the segment, so "C:x" is not treated as a drive.
    char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Strips leading and trailing C0 control or space and removes every tab and
// newline, then reads the bytes as UTF-8 with replacement.
std::string clean_input(std::string_view input)
{
    std::size_t begin = 0, end = input.size();
    // The bytes trimmed here are C0 controls and space; bytes of 0x80 and above are never trimmed.
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20)
        ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20)
        --end;
    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        char c = input[i];
        if (c != '\t' && c != '\n' && c != '\r')
            out.push_back(c);
    }
    return text::to_valid_utf8(out);
}

}  // namespace

std::string_view url_failure_name(UrlFailure failure)
{
    switch (failure) {
    case UrlFailure::missing_scheme_non_relative_url: return "missing-scheme-non-relative-URL";
    case UrlFailure::host_missing: return "host-missing";
    case UrlFailure::host_invalid_code_point: return "host-invalid-code-point";
    case UrlFailure::domain_to_ascii: return "domain-to-ASCII";
    case UrlFailure::domain_invalid_code_point: return "domain-invalid-code-point";
    case UrlFailure::port_invalid: return "port-invalid";
    case UrlFailure::port_out_of_range: return "port-out-of-range";
    case UrlFailure::ipv4_too_many_parts: return "IPv4-too-many-parts";
    case UrlFailure::ipv4_non_numeric_part: return "IPv4-non-numeric-part";
    case UrlFailure::ipv4_out_of_range_part: return "IPv4-out-of-range-part";
    case UrlFailure::ipv6_unclosed: return "IPv6-unclosed";
    case UrlFailure::ipv6_invalid_compression: return "IPv6-invalid-compression";
    case UrlFailure::ipv6_too_many_pieces: return "IPv6-too-many-pieces";
    case UrlFailure::ipv6_multiple_compression: return "IPv6-multiple-compression";
    case UrlFailure::ipv6_invalid_code_point: return "IPv6-invalid-code-point";
    case UrlFailure::ipv6_too_few_pieces: return "IPv6-too-few-pieces";
    case UrlFailure::ipv4_in_ipv6_too_many_pieces: return "IPv4-in-IPv6-too-many-pieces";
    case UrlFailure::ipv4_in_ipv6_invalid_code_point: return "IPv4-in-IPv6-invalid-code-point";
    case UrlFailure::ipv4_in_ipv6_out_of_range_part: return "IPv4-in-IPv6-out-of-range-part";
    case UrlFailure::ipv4_in_ipv6_too_few_parts: return "IPv4-in-IPv6-too-few-parts";
    }
    // This is reached only for a value that matches none of the enumerators.
    return "URL-failure";
}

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

bool is_special_scheme(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp"
        || scheme == "file";
}

Origin Origin::tuple(std::string scheme, std::string host, std::optional<std::uint16_t> port)
{
    Origin origin;
    origin.m_opaque = false;
    origin.m_scheme = std::move(scheme);
    origin.m_host = std::move(host);
    origin.m_port = port;
    return origin;
}

std::string Origin::serialize() const
{
    if (m_opaque)
        return "null";
    if (m_port)
        return fmt::format("{}://{}:{}", m_scheme, m_host, *m_port);
    return fmt::format("{}://{}", m_scheme, m_host);
}

bool Origin::same_origin(const Origin& other) const
{
    // An opaque origin is never the same origin as anything, not even an identical copy of itself.
    return !m_opaque && !other.m_opaque && m_scheme == other.m_scheme && m_host == other.m_host
        && m_port == other.m_port;
}

// The basic URL parser, without a state override: each state is a step of
// the standard's state machine, reading one byte of the cleaned input. The
// input is valid UTF-8 and every non-ASCII byte is percent-encoded or goes to
// the host parser, so reading bytes gives the same URL as reading code points.
class UrlParser {
public:
    UrlParser(std::string input, const Url* base) : m_input(std::move(input)), m_base(base) {}

    std::expected<Url, UrlFailure> run();

private:
    enum class State {
        scheme_start,
        scheme,
        no_scheme,
        special_relative_or_authority,
        path_or_authority,
        relative,
        relative_slash,
        special_authority_slashes,
        special_authority_ignore_slashes,
        authority,
        host,
        port,
        file,
        file_slash,
        file_host,
        path_start,
        path,
        opaque_path,
        query,
        fragment,
    };
    // at() returns bytes as values from 0 to 255, so -1 can never be mistaken for input.
    static constexpr int eof = -1;

    int at(std::ptrdiff_t i) const
    {
        // Any index outside the input, on either side, reads as eof; this also covers a lookahead
        // past the last byte.
        return i >= 0 && i < size() ? static_cast<unsigned char>(m_input[static_cast<std::size_t>(i)]) : eof;
    }
    std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(m_input.size()); }
    std::string_view remaining() const
    {
        // These are the bytes after the current one.
        std::ptrdiff_t from = m_pointer + 1;
        return from < size() ? std::string_view(m_input).substr(static_cast<std::size_t>(from)) : std::string_view();
    }
    std::string_view from_pointer() const
    {
        // This view includes the current byte, which lets the drive-letter check start where the
        // pointer stands.
        return m_pointer < size() ? std::string_view(m_input).substr(static_cast<std::size_t>(m_pointer))
                                  : std::string_view();
    }
    bool special() const { return m_special; }
    void set_scheme(std::string scheme)
    {
        m_url.m_scheme = std::move(scheme);
        // The special flag is cached, and every scheme change goes through here to keep it in
        // step.
        m_special = is_special_scheme(m_url.m_scheme);
    }
    void copy_authority_from_base()
    {
        m_url.m_username = m_base->m_username;
        m_url.m_password = m_base->m_password;
        m_url.m_host = m_base->m_host;
        m_url.m_host_kind = m_base->m_host_kind;
        m_url.m_port = m_base->m_port;
    }
    void set_host(url_host::Host host)
    {
        m_url.m_host_kind = host.kind;
        m_url.m_host = std::move(host.text);
    }
    void set_empty_host()
    {
        m_url.m_host_kind = HostKind::empty;
        m_url.m_host = std::string();
    }
    // Parses the buffer as the host and goes on in `next`.
    std::optional<UrlFailure> finish_host(State next)
    {
        // The second argument tells the host parser whether the scheme is non-special, which
        // selects its rules.
        auto host = url_host::parse_host(m_buffer, !special());
        if (!host)
            return host.error();
        set_host(std::move(*host));
        m_buffer.clear();
        m_state = next;
        return std::nullopt;
    }
    // Switches state and reads the current byte again there.
    void reconsume_in(State state)
    {
        m_state = state;
        // run adds one after every step, so the next step sees the same byte. At eof the pointer
        // drops to size()-1 and returns to size(), so the new state also sees eof before the loop
        // ends.
        --m_pointer;
    }
    void start_query()
    {
        // The query is set to an empty string, not reset, so "a:b?" keeps an empty query and still
        // serializes its '?'.
        m_url.m_query = std::string();
        m_state = State::query;
    }
    void start_fragment()
    {
        m_url.m_fragment = std::string();
        m_state = State::fragment;
    }
    // "//" leads into the authority, past its second slash; false for
    // anything else.
    bool skip_authority_slashes(int c)
    {
        // Both the current byte and the next one must be '/'. The pointer skips the second, and
        // run's increment then moves past it.
        if (c != '/' || !remaining().starts_with('/'))
            return false;
        m_state = State::special_authority_ignore_slashes;
        ++m_pointer;
        return true;
    }
    // '?' starts the query and '#' the fragment; false for any other byte.
    bool start_query_or_fragment(int c)
    {
        if (c == '?')
            start_query();
        else if (c == '#')
            start_fragment();
        else
            return false;
        return true;
    }
    void shorten_path()
    {
        auto& path = m_url.m_path;
        if (m_url.m_scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0]))
            return;
        if (!path.empty())
            path.pop_back();
    }

    std::optional<UrlFailure> step(int c);
    void finish_path_segment(int c);

    std::string m_input;
    const Url* m_base;
    Url m_url;
    bool m_special = false;
    State m_state = State::scheme_start;
    std::ptrdiff_t m_pointer = 0;
    std::string m_buffer;
    bool m_at_sign_seen = false;
    bool m_inside_brackets = false;
    bool m_password_token_seen = false;
};

std::expected<Url, UrlFailure> UrlParser::run()
{
    for (;;) {
        // step sees eof exactly once, when the pointer equals size(); the check after it then ends
        // the loop.
        if (auto failure = step(at(m_pointer)))
            return std::unexpected(*failure);
        if (m_pointer >= size())
            break;
        ++m_pointer;
    }
    m_url.update_href();
    return std::move(m_url);
}

void UrlParser::finish_path_segment(int c)
{
    // A backslash separates segments only in special schemes.
    bool slash = c == '/' || (special() && c == '\\');
    auto& path = m_url.m_path;
    if (is_double_dot_segment(m_buffer)) {
        shorten_path();
        // A "." or ".." segment followed by a slash adds nothing. At eof or before '?' or '#', an
        // empty segment is pushed so the path keeps its trailing '/'; for example, "/a/b/.."
        // becomes "/a/".
        if (!slash)
            path.emplace_back();
    } else if (is_single_dot_segment(m_buffer)) {
        if (!slash)
            path.emplace_back();
    } else {
        // A first segment of "C|" is stored as "C:".
        if (m_url.m_scheme == "file" && path.empty() && is_windows_drive_letter(m_buffer))
            m_buffer[1] = ':';
        path.push_back(std::move(m_buffer));
    }
    m_buffer.clear();
    // The return value is not used; for '/' or eof nothing more happens here.
    start_query_or_fragment(c);
}

std::optional<UrlFailure> UrlParser::step(int c)
{
    switch (m_state) {
    case State::scheme_start:
        if (is_ascii_alpha(c)) {
            m_buffer.push_back(ascii_lower(static_cast<char>(c)));
            m_state = State::scheme;
        } else {
            reconsume_in(State::no_scheme);
        }
        break;

    case State::scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
            m_buffer.push_back(ascii_lower(static_cast<char>(c)));
        } else if (c == ':') {
            set_scheme(std::move(m_buffer));
            m_buffer.clear();
            if (m_url.m_scheme == "file") {
                m_state = State::file;
            } else if (special() && m_base && m_base->m_scheme == m_url.m_scheme) {
                m_state = State::special_relative_or_authority;
            } else if (special()) {
                m_state = State::special_authority_slashes;
            } else if (remaining().starts_with('/')) {
                m_state = State::path_or_authority;
                ++m_pointer;
            } else {
                // A non-special scheme with no '/' after the colon, such as "mailto:x", gets an
                // opaque path.
                m_url.m_opaque_path = true;
                m_state = State::opaque_path;
            }
        } else {
            m_buffer.clear();
            m_state = State::no_scheme;
            // If the text is not a scheme after all, parsing restarts at the first byte; run's
            // increment turns -1 into 0.
            m_pointer = -1;
        }
        break;

    case State::no_scheme:
        // Without a base, or with an opaque-path base and anything other than a fragment, a
        // scheme-less input cannot be resolved.
        if (!m_base || (m_base->m_opaque_path && c != '#'))
            return UrlFailure::missing_scheme_non_relative_url;
        // "#f" against an opaque-path base keeps everything from the base except the fragment.
        if (m_base->m_opaque_path && c == '#') {
            set_scheme(m_base->m_scheme);
            m_url.m_opaque_path = true;
            m_url.m_opaque_path_text = m_base->m_opaque_path_text;
            m_url.m_query = m_base->m_query;
            start_fragment();
        } else if (m_base->m_scheme != "file") {
            reconsume_in(State::relative);
        } else {
            reconsume_in(State::file);
        }
        break;

    case State::special_relative_or_authority:
        if (!skip_authority_slashes(c))
            reconsume_in(State::relative);
        break;

    case State::path_or_authority:
        if (c == '/') {
            m_state = State::authority;
        } else {
            reconsume_in(State::path);
        }
        break;

    case State::relative:
        set_scheme(m_base->m_scheme);
        if (c == '/' || (special() && c == '\\')) {
            m_state = State::relative_slash;
        } else {
            copy_authority_from_base();
            m_url.m_path = m_base->m_path;
            m_url.m_query = m_base->m_query;
            if (!start_query_or_fragment(c) && c != eof) {
                m_url.m_query.reset();
                shorten_path();
                reconsume_in(State::path);
            }
        }
        break;

    case State::relative_slash:
        if (special() && (c == '/' || c == '\\')) {
            m_state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
            m_state = State::authority;
        } else {
            // "/x" keeps the base authority but replaces its path.
            copy_authority_from_base();
            reconsume_in(State::path);
        }
        break;

    case State::special_authority_slashes:
        if (!skip_authority_slashes(c))
            reconsume_in(State::special_authority_ignore_slashes);
        break;

    case State::special_authority_ignore_slashes:
        // Any run of slashes or backslashes is skipped before the authority.
        if (c != '/' && c != '\\') {
            reconsume_in(State::authority);
        }
        break;

    case State::authority:
        if (c == '@') {
            // A later '@' makes the earlier one part of the userinfo. For example, in "a@b@c" the
            // buffer "b" becomes "%40b", giving the username "a%40b" and the host "c".
            if (m_at_sign_seen)
                m_buffer.insert(0, "%40");
            m_at_sign_seen = true;
            for (char b : m_buffer) {
                // m_password_token_seen persists across every '@', so only the first ':' of the
                // userinfo splits username from password; any later ':' is encoded into the
                // password.
                if (b == ':' && !m_password_token_seen) {
                    m_password_token_seen = true;
                    continue;
                }
                append_encoded(m_password_token_seen ? m_url.m_password : m_url.m_username,
                    static_cast<unsigned char>(b), url_encoding::userinfo_set);
            }
            m_buffer.clear();
        } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            if (m_at_sign_seen && m_buffer.empty())
                return UrlFailure::host_missing;
            // This rewinds to one before the first buffered byte, so after run's increment the
            // host state re-reads the text that follows the last '@', or the whole authority when
            // there is none.
            m_pointer -= static_cast<std::ptrdiff_t>(m_buffer.size()) + 1;
            m_buffer.clear();
            m_state = State::host;
        } else {
            m_buffer.push_back(static_cast<char>(c));
        }
        break;

    case State::host:
        // A ':' between brackets belongs to an IPv6 address, not to a port.
        if (c == ':' && !m_inside_brackets) {
            if (m_buffer.empty())
                return UrlFailure::host_missing;
            return finish_host(State::port);
        } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            // The terminator is read again in path_start.
            --m_pointer;
            if (special() && m_buffer.empty())
                return UrlFailure::host_missing;
            return finish_host(State::path_start);
        } else {
            if (c == '[')
                m_inside_brackets = true;
            if (c == ']')
                m_inside_brackets = false;
            m_buffer.push_back(static_cast<char>(c));
        }
        break;

    case State::port:
        if (is_ascii_digit(c)) {
            m_buffer.push_back(static_cast<char>(c));
        } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            if (!m_buffer.empty()) {
                std::uint32_t port = 0;
                for (char d : m_buffer) {
                    // The check runs after each digit, so a long run of digits stops at the first
                    // value above 65535 and cannot overflow. Leading zeros are accepted, so
                    // "00080" is 80.
                    port = port * 10 + static_cast<std::uint32_t>(d - '0');
                    if (port > 65535)
                        return UrlFailure::port_out_of_range;
                }
                if (default_port(m_url.m_scheme) == port)
                    m_url.m_port.reset();
                else
                    m_url.m_port = static_cast<std::uint16_t>(port);
                m_buffer.clear();
            }
            reconsume_in(State::path_start);
        } else {
            return UrlFailure::port_invalid;
        }
        break;

    case State::file:
        set_scheme("file");
        // The host stays empty unless file_host or the base supplies one.
        set_empty_host();
        if (c == '/' || c == '\\') {
            m_state = State::file_slash;
        } else if (m_base && m_base->m_scheme == "file") {
            m_url.m_host = m_base->m_host;
            m_url.m_host_kind = m_base->m_host_kind;
            m_url.m_path = m_base->m_path;
            m_url.m_query = m_base->m_query;
            if (!start_query_or_fragment(c) && c != eof) {
                m_url.m_query.reset();
                // A drive letter in the input clears the base path instead of resolving against
                // it.
                if (!starts_with_windows_drive_letter(from_pointer()))
                    shorten_path();
                else
                    m_url.m_path.clear();
                reconsume_in(State::path);
            }
        } else {
            reconsume_in(State::path);
        }
        break;

    case State::file_slash:
        if (c == '/' || c == '\\') {
            m_state = State::file_host;
        } else {
            if (m_base && m_base->m_scheme == "file") {
                m_url.m_host = m_base->m_host;
                m_url.m_host_kind = m_base->m_host_kind;
                if (!starts_with_windows_drive_letter(from_pointer()) && !m_base->m_path.empty()
                    && is_normalized_windows_drive_letter(m_base->m_path[0]))
                    m_url.m_path.push_back(m_base->m_path[0]);
            }
            reconsume_in(State::path);
        }
        break;

    case State::file_host:
        if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --m_pointer;
            if (is_windows_drive_letter(m_buffer)) {
                // "file://C:/x" names a drive, not a host; the letter stays in
                // the buffer and becomes the first path segment.
                m_state = State::path;
            } else if (m_buffer.empty()) {
                set_empty_host();
                m_state = State::path_start;
            } else {
                auto host = url_host::parse_host(m_buffer, false);
                if (!host)
                    return host.error();
                if (host->text == "localhost")
                    set_empty_host();
                else
                    set_host(std::move(*host));
                m_buffer.clear();
                m_state = State::path_start;
            }
        } else {
            m_buffer.push_back(static_cast<char>(c));
        }
        break;

    case State::path_start:
        if (special()) {
            m_state = State::path;
            // In a special scheme, one leading slash or backslash is consumed here; any other byte
            // is read again in path.
            if (c != '/' && c != '\\')
                --m_pointer;
        } else if (!start_query_or_fragment(c) && c != eof) {
            m_state = State::path;
            if (c != '/')
                --m_pointer;
        }
        break;

    case State::path:
        if (c == eof || c == '/' || (special() && c == '\\') || c == '?' || c == '#')
            finish_path_segment(c);
        else
            append_encoded(m_buffer, static_cast<unsigned char>(c), url_encoding::path_set);
        break;

    case State::opaque_path:
        if (start_query_or_fragment(c) || c == eof)
            break;
        // A blank right before the query or the fragment is written "%20", so
        // that the path does not end in a blank that a reader would trim.
        if (c == ' ' && (at(m_pointer + 1) == '?' || at(m_pointer + 1) == '#'))
            m_url.m_opaque_path_text += "%20";
        else
            append_encoded(m_url.m_opaque_path_text, static_cast<unsigned char>(c), url_encoding::c0_control_set);
        break;

    case State::query:
        if (c == '#' || c == eof) {
            // The query bytes are collected first and encoded in one call, with a set that depends
            // on whether the scheme is special.
            append_encoded(*m_url.m_query, m_buffer,
                special() ? url_encoding::special_query_set : url_encoding::query_set);
            m_buffer.clear();
            if (c == '#') {
                start_fragment();
            }
        } else {
            m_buffer.push_back(static_cast<char>(c));
        }
        break;

    case State::fragment:
        if (c != eof)
            append_encoded(*m_url.m_fragment, static_cast<unsigned char>(c), url_encoding::fragment_set);
        break;
    }
    return std::nullopt;
}

void Url::update_href()
{
    std::string out = m_scheme;
    out += ':';
    if (m_host) {
        out += "//";
        // The '@' is written only when there is a username or a password.
        if (!m_username.empty() || !m_password.empty()) {
            out += m_username;
            if (!m_password.empty()) {
                out += ':';
                out += m_password;
            }
            out += '@';
        }
        out += *m_host;
        if (m_port)
            out += fmt::format(":{}", *m_port);
    }
    // "web+demo:/.//not-a-host" keeps its path from reading back as a host.
    if (!m_host && !m_opaque_path && m_path.size() > 1 && m_path[0].empty())
        out += "/.";
    out += path();
    if (m_query) {
        out += '?';
        out += *m_query;
    }
    // This is recorded before the '#', so href_without_fragment cuts exactly there; with no
    // fragment it equals the length of the href.
    m_fragment_start = out.size();
    if (m_fragment) {
        out += '#';
        out += *m_fragment;
    }
    m_href = std::move(out);
}

std::expected<Url, UrlFailure> Url::try_parse(std::string_view input, const Url* base)
{
    return UrlParser(clean_input(input), base).run();
}

Result<Url> Url::parse(std::string_view input)
{
    auto url = try_parse(input, nullptr);
    // The failure text is the standard's error name, such as "port-invalid".
    if (!url)
        return fail(std::string(url_failure_name(url.error())));
    return std::move(*url);
}

Result<Url> Url::parse(std::string_view input, const Url& base)
{
    auto url = try_parse(input, &base);
    if (!url)
        return fail(std::string(url_failure_name(url.error())));
    return std::move(*url);
}

std::string_view Url::href_without_fragment() const
{
    return std::string_view(m_href).substr(0, m_fragment_start);
}

bool Url::is_special() const
{
    return is_special_scheme(m_scheme);
}

std::optional<std::uint16_t> Url::port_or_default() const
{
    // An explicit port comes first, then the scheme's default; schemes without a default give
    // nullopt.
    if (m_port)
        return m_port;
    return default_port(m_scheme);
}

std::string Url::path() const
{
    // An opaque path is returned exactly as stored, with no leading '/'.
    if (m_opaque_path)
        return m_opaque_path_text;
    std::string out;
    for (const auto& segment : m_path) {
        // Each segment is preceded by '/', so [] gives "" and ["a", ""] gives "/a/".
        out += '/';
        out += segment;
    }
    return out;
}

Origin Url::origin() const
{
    if (m_scheme == "blob") {
        // A blob URL made by a page of an http(s) origin belongs to that origin.
        auto inner = try_parse(path());
        if (inner && (inner->m_scheme == "http" || inner->m_scheme == "https"))
            return inner->origin();
        return Origin::opaque();
    }
    if (m_scheme == "http" || m_scheme == "https" || m_scheme == "ws" || m_scheme == "wss" || m_scheme == "ftp")
        return Origin::tuple(m_scheme, m_host.value_or(std::string()), m_port);
    // file: and every non-special scheme.
    return Origin::opaque();
}

}  // namespace zelmar
