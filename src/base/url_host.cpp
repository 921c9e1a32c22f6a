/*
 * Turns the host text of a URL into a serialised host or a UrlFailure. parse_host sends bracketed
 * text to the IPv6 parser, and sends a non-special URL's host to the opaque-host check, which
 * encodes only C0 controls and bytes above 0x7E. Any other host is percent-decoded and repaired to
 * valid UTF-8, then passed to domain_to_ascii, which lower-cases ASCII or runs ICU's UTS #46
 * through a UIDNA handle created once and shared by every call. An ASCII result whose last label
 * is numeric must then parse as IPv4; otherwise it is kept as a domain.
 */
#include "base/url_host.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <unicode/uidna.h>

#include "base/text.h"
#include "base/url_encoding.h"

namespace zelmar::url_host {
namespace {

using url_encoding::is_hex_digit;

bool is_forbidden_host_code_point(unsigned char c)
{
    switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

// Checked on the ASCII result, so a '%' left after the single decoding pass fails: "%2525" decodes
// to "%25" and is rejected.
bool is_forbidden_domain_code_point(unsigned char c)
{
    return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Numbers above this cannot be an IPv4 address or a part of one; parsing
// stops growing there, so a host of a million digits costs no big integers.
constexpr std::uint64_t ipv4_number_cap = std::uint64_t{1} << 40;

// The standard's "IPv4 number parser": decimal, octal after a leading 0,
// hexadecimal after 0x. None for a part that is no number.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input)
{
    if (input.empty())
        return std::nullopt;
    unsigned radix = 10;
    // A bare "0x" becomes empty after the prefix and yields 0 below; "08" is octal, and its '8'
    // fails the digit >= radix test.
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    if (input.empty())
        return 0;
    std::uint64_t value = 0;
    for (char c : input) {
        unsigned digit;
        if (is_ascii_digit(c))
            digit = static_cast<unsigned>(c - '0');
        else if (radix == 16 && is_hex_digit(c))
            digit = static_cast<unsigned>(ascii_lower(c) - 'a' + 10);
        else
            return std::nullopt;
        if (digit >= radix)
            return std::nullopt;
        // Once the value reaches 2^40 it stops growing but stays above any legal part (at most
        // 2^32 - 1), so the range check still fails. Meanwhile value * 16 + 15 cannot overflow 64
        // bits.
        if (value < ipv4_number_cap)
            value = value * radix + digit;
    }
    return value;
}

// A domain whose last label is a number (decimal, or 0x-hexadecimal) must be
// an IPv4 address: "1.2.3.4", "0x7f.1", "example.1" (which then fails).
bool ends_in_a_number(std::string_view domain)
{
    auto parts = text::split(domain, '.');
    // One trailing dot is ignored, so "1.2.3.4." is judged by its "4"; a single empty part is no
    // number.
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last)
            digits = digits && is_ascii_digit(c);
        // A label made only of digits counts however long it is, so "example.99999999999" goes to
        // parse_ipv4 and fails there rather than being kept as a domain.
        if (digits)
            return true;
    }
    // Otherwise only the forms parse_ipv4_number accepts count, such as "0x7f" or a bare "0x";
    // "0xg" is left a domain.
    return parse_ipv4_number(last).has_value();
}

std::expected<std::uint32_t, UrlFailure> parse_ipv4(std::string_view input)
{
    auto parts = text::split(input, '.');
    // Only one trailing empty part is dropped: "1.2.3.4.." keeps an empty last part, which fails
    // as non-numeric.
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return std::unexpected(UrlFailure::ipv4_too_many_parts);
    std::array<std::uint64_t, 4> numbers{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto number = parse_ipv4_number(parts[i]);
        if (!number)
            return std::unexpected(UrlFailure::ipv4_non_numeric_part);
        numbers[i] = *number;
    }
    std::size_t count = parts.size();
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255)
            return std::unexpected(UrlFailure::ipv4_out_of_range_part);
    }
    std::uint64_t last = numbers[count - 1];
    // The last part fills every byte the earlier parts leave: with one part it must be below 2^32,
    // with two below 2^24, with four below 2^8.
    if (last >= (std::uint64_t{1} << (8 * (5 - count))))
        return std::unexpected(UrlFailure::ipv4_out_of_range_part);
    std::uint64_t address = last;
    for (std::size_t i = 0; i + 1 < count; ++i)
        address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address)
{
    return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

using Ipv6 = std::array<std::uint16_t, 8>;

std::expected<Ipv6, UrlFailure> parse_ipv6(std::string_view input)
{
    // piece_index is the next 16-bit piece to fill, and compress is the piece where "::" stood, or
    // -1. at() answers -1 past the end, so lookahead never reads outside input.
    Ipv6 address{};
    int piece_index = 0;
    int compress = -1;
    std::size_t pointer = 0;
    const std::size_t size = input.size();
    auto at = [&](std::size_t i) -> int { return i < size ? static_cast<unsigned char>(input[i]) : -1; };

    // A leading colon must begin "::", so ":1::" fails. The first piece is counted as passed, and
    // compress points at it.
    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':')
            return std::unexpected(UrlFailure::ipv6_invalid_compression);
        pointer += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (at(pointer) != -1) {
        if (piece_index == 8)
            return std::unexpected(UrlFailure::ipv6_too_many_pieces);
        // Reached for the second colon of an inner "::", because the first colon was consumed
        // after the previous piece at the ':' test below.
        if (at(pointer) == ':') {
            if (compress != -1)
                return std::unexpected(UrlFailure::ipv6_multiple_compression);
            ++pointer;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // At most four hex digits make a piece. A fifth digit is left at pointer and then fails
        // the code-point test below.
        while (length < 4 && pointer < size && is_hex_digit(input[pointer])) {
            char c = ascii_lower(input[pointer]);
            value = value * 16 + static_cast<unsigned>(is_ascii_digit(c) ? c - '0' : c - 'a' + 10);
            ++pointer;
            ++length;
        }
        // A '.' after the digits means they began an IPv4 tail, so pointer rewinds to read them
        // again as decimal. The tail fills two pieces, hence piece_index may be at most 6.
        if (at(pointer) == '.') {
            if (length == 0)
                return std::unexpected(UrlFailure::ipv4_in_ipv6_invalid_code_point);
            pointer -= length;
            if (piece_index > 6)
                return std::unexpected(UrlFailure::ipv4_in_ipv6_too_many_pieces);
            int numbers_seen = 0;
            while (at(pointer) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    // Text after the fourth number, such as a fifth '.', is rejected here.
                    if (at(pointer) == '.' && numbers_seen < 4)
                        ++pointer;
                    else
                        return std::unexpected(UrlFailure::ipv4_in_ipv6_invalid_code_point);
                }
                if (pointer >= size || !is_ascii_digit(input[pointer]))
                    return std::unexpected(UrlFailure::ipv4_in_ipv6_invalid_code_point);
                while (pointer < size && is_ascii_digit(input[pointer])) {
                    int number = input[pointer] - '0';
                    // A leading zero followed by more digits is rejected: "01" fails, while "0"
                    // alone is accepted.
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return std::unexpected(UrlFailure::ipv4_in_ipv6_invalid_code_point);
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255)
                        return std::unexpected(UrlFailure::ipv4_in_ipv6_out_of_range_part);
                    ++pointer;
                }
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece_index;
            }
            if (numbers_seen != 4)
                return std::unexpected(UrlFailure::ipv4_in_ipv6_too_few_parts);
            break;
        }
        // A colon must be followed by more text, so "1:" fails. Any character other than a colon
        // or the end also fails.
        if (at(pointer) == ':') {
            ++pointer;
            if (at(pointer) == -1)
                return std::unexpected(UrlFailure::ipv6_invalid_code_point);
        } else if (at(pointer) != -1) {
            return std::unexpected(UrlFailure::ipv6_invalid_code_point);
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    // The pieces written after the compression point are moved to the end, leaving zeros between.
    // In "1::2", compress is 1 and piece_index is 2, so one swap moves address[1] to address[7],
    // giving 1:0:0:0:0:0:0:2.
    if (compress != -1) {
        int swaps = piece_index - compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::unexpected(UrlFailure::ipv6_too_few_pieces);
    }
    return address;
}

// Lower-case hex pieces, with the first longest run of two or more zero
// pieces written as "::".
std::string serialize_ipv6(const Ipv6& address)
{
    // best starts at 1, so a lone zero piece is never compressed. The strict > keeps the first of
    // two equally long runs.
    int compress = -1, best = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0)
            ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0)
            continue;
        ignore0 = false;
        if (compress == i) {
            // At index 0 no earlier piece has written a ':', so both colons are added; elsewhere
            // the previous piece already ended with one. For example, 0,0,0,0,0,0,0,1 serialises
            // as "[::1]".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", address[i]);
        if (i != 7)
            out += ':';
    }
    out += ']';
    return out;
}

std::expected<Host, UrlFailure> parse_opaque_host(std::string_view input)
{
    for (char c : input) {
        if (is_forbidden_host_code_point(static_cast<unsigned char>(c)))
            return std::unexpected(UrlFailure::host_invalid_code_point);
    }
    // An empty text is the empty host. Anything else is kept as written, with existing '%' escapes
    // untouched and only C0 controls, DEL and non-ASCII bytes percent-encoded.
    Host host{input.empty() ? HostKind::empty : HostKind::opaque, {}};
    url_encoding::append_encoded(host.text, input, url_encoding::c0_control_set);
    return host;
}

const UIDNA* uts46()
{
    // A function-local static is initialised once, even with concurrent first calls. If ICU cannot
    // open the handle, null is kept and every later non-ASCII domain fails.
    static const UIDNA* const instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
        return U_SUCCESS(status) ? idna : nullptr;
    }();
    return instance;
}

// ICU reports these too, but with CheckHyphens and VerifyDnsLength off they
// are no errors: "a..b", "-a.example" and 64-letter labels are domains.
constexpr std::uint32_t lenient_idna_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG
    | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN
    | UIDNA_ERROR_HYPHEN_3_4;

// A domain of ASCII only is lower-cased and checked, never sent through
// IDNA: a label that merely looks like Punycode ("xn--", "xn--pokxncvks")
// stays as written, as browsers keep it.
bool is_ascii(std::string_view domain)
{
    for (char c : domain) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

}  // namespace

std::expected<std::string, UrlFailure> domain_to_ascii(std::string_view domain)
{
    std::string result;
    if (is_ascii(domain)) {
        result.reserve(domain.size());
        for (char c : domain)
            result.push_back(ascii_lower(c));
    } else {
        const UIDNA* idna = uts46();
        // The size limit keeps domain.size() + 64, and the lengths passed to ICU as int32_t,
        // within range.
        if (idna == nullptr || domain.size() > INT32_MAX / 4)
            return std::unexpected(UrlFailure::domain_to_ascii);
        // The first call gets 64 bytes of slack. On overflow ICU returns the length it needs, so
        // the buffer is grown once and the call repeated; an overflow on the second call is a
        // failure.
        result.resize(domain.size() + 64);
        for (int attempt = 0; attempt < 2; ++attempt) {
            UErrorCode status = U_ZERO_ERROR;
            UIDNAInfo info = UIDNA_INFO_INITIALIZER;
            int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                result.data(), static_cast<int32_t>(result.size()), &info, &status);
            if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
                result.resize(static_cast<std::size_t>(length));
                continue;
            }
            // Any error bit outside the lenient list rejects the domain, such as a failed bidi or
            // joiner check or a disallowed code point.
            if (U_FAILURE(status) || (info.errors & ~lenient_idna_errors) != 0)
                return std::unexpected(UrlFailure::domain_to_ascii);
            result.resize(static_cast<std::size_t>(length));
            break;
        }
    }
    // An empty input, or one that IDNA maps to nothing, ends here.
    if (result.empty())
        return std::unexpected(UrlFailure::domain_to_ascii);
    // The ASCII path keeps characters that IDNA would judge, so "a b" reaches this loop and fails
    // on the space.
    for (char c : result) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
            return std::unexpected(UrlFailure::domain_invalid_code_point);
    }
    return result;
}

std::expected<Host, UrlFailure> parse_host(std::string_view input, bool opaque)
{
    // Brackets are tested before the opaque flag, so special and non-special URLs both accept IPv6
    // hosts; a lone "[" is unclosed.
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']')
            return std::unexpected(UrlFailure::ipv6_unclosed);
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address)
            return std::unexpected(address.error());
        return Host{HostKind::ipv6, serialize_ipv6(*address)};
    }
    if (opaque)
        return parse_opaque_host(input);

    // "%41.com" decodes to "A.com" and becomes "a.com" in domain_to_ascii.
    std::string domain = text::to_valid_utf8(url_encoding::percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii)
        return std::unexpected(ascii.error());
    // The IPv4 test runs on the ASCII form, after lower-casing and IDNA mapping.
    if (ends_in_a_number(*ascii)) {
        auto address = parse_ipv4(*ascii);
        if (!address)
            return std::unexpected(address.error());
        return Host{HostKind::ipv4, serialize_ipv4(*address)};
    }
    return Host{HostKind::domain, std::move(*ascii)};
}

}  // namespace zelmar::url_host
