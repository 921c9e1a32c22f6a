#include "base/url_encoding.h"

#include <initializer_list>

namespace zelmar::url_encoding {
namespace {

constexpr EncodeSet extend(EncodeSet set, std::initializer_list<unsigned char> more)
{
    for (unsigned char c : more)
        set[c] = true;
    return set;
}

constexpr EncodeSet make_c0_control_set()
{
    EncodeSet set{};
    for (int c = 0; c < 256; ++c)
        set[c] = c < 0x20 || c > 0x7E;
    return set;
}

constexpr EncodeSet c0 = make_c0_control_set();
constexpr EncodeSet fragment = extend(c0, {' ', '"', '<', '>', '`'});
constexpr EncodeSet query = extend(c0, {' ', '"', '#', '<', '>'});
constexpr EncodeSet special_query = extend(query, {'\''});
// '^' is left as it is in paths, as browsers do today.
constexpr EncodeSet path = extend(query, {'?', '`', '{', '}'});
constexpr EncodeSet userinfo = extend(path, {'/', ':', ';', '=', '@', '[', '\\', ']', '^', '|'});
constexpr EncodeSet component = extend(userinfo, {'$', '%', '&', '+', ','});
constexpr EncodeSet form = extend(component, {'!', '\'', '(', ')', '~'});

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

// The length of the valid UTF-8 sequence at text[i], or 0 when the byte
// there starts no valid sequence; *bad_length is then how many bytes one
// U+FFFD replaces (the maximal subpart of a valid sequence, at least 1).
std::size_t utf8_sequence(std::string_view text, std::size_t i, std::size_t* bad_length)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    *bad_length = 1;
    if (lead < 0x80)
        return 1;
    std::size_t needed;
    unsigned char lower = 0x80, upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        if (lead == 0xE0)
            lower = 0xA0;
        if (lead == 0xED)
            upper = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        if (lead == 0xF0)
            lower = 0x90;
        if (lead == 0xF4)
            upper = 0x8F;
    } else {
        return 0;
    }
    std::size_t k = 1;
    for (; k <= needed; ++k) {
        if (i + k >= text.size())
            break;
        unsigned char b = byte(i + k);
        if (b < lower || b > upper)
            break;
        lower = 0x80;
        upper = 0xBF;
    }
    if (k == needed + 1)
        return needed + 1;
    *bad_length = k;
    return 0;
}

}  // namespace

const EncodeSet c0_control_set = c0;
const EncodeSet fragment_set = fragment;
const EncodeSet query_set = query;
const EncodeSet special_query_set = special_query;
const EncodeSet path_set = path;
const EncodeSet userinfo_set = userinfo;
const EncodeSet component_set = component;
const EncodeSet form_urlencoded_set = form;

std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2])) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad;
        std::size_t n = utf8_sequence(text, i, &bad);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::string utf8_with_replacement(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t bad;
        std::size_t n = utf8_sequence(text, i, &bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace zelmar::url_encoding
