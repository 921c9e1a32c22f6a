/*
 * Builds the URL Standard's percent-encode sets as compile-time tables and exports them under the
 * names the header declares, and decodes percent escapes. Each set is made by copying an earlier
 * set and marking a few more bytes. That makes path contain query, userinfo contain path,
 * component contain userinfo, and form contain component.
 */
#include "base/url_encoding.h"

#include <initializer_list>

#include "base/text.h"

namespace zelmar::url_encoding {
namespace {

// The set is taken by value, so every named set below is its own copy and extending one never
// changes the set it was built from.
constexpr EncodeSet extend(EncodeSet set, std::initializer_list<unsigned char> more)
{
    for (unsigned char c : more)
        set[c] = true;
    return set;
}

// Marks 0x00–0x1F, 0x7F and every byte from 0x80 up, so UTF-8 lead and continuation bytes are
// encoded by every set built from this one.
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
constexpr EncodeSet path = extend(query, {'?', '^', '`', '{', '}'});
constexpr EncodeSet userinfo = extend(path, {'/', ':', ';', '=', '@', '[', '\\', ']', '^', '|'});
constexpr EncodeSet component = extend(userinfo, {'$', '%', '&', '+', ','});
constexpr EncodeSet form = extend(component, {'!', '\'', '(', ')', '~'});

}  // namespace

// Non-constexpr copies of the constexpr tables, so that other files can link to them through the
// header's extern declarations.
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
        // The i + 2 < size test makes sure both hex digits exist: in "a%4" at i = 1 it reads 3 <
        // 3, so the '%' and the '4' are copied unchanged.
        if (text[i] == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2])) {
            // "%41" gives 4 * 16 + 1 = 65, the byte 'A'; skipping two more positions stops the
            // digits from being copied again.
            out.push_back(static_cast<char>(text::hex_digit_value(text[i + 1]) * 16 + text::hex_digit_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace zelmar::url_encoding
