#pragma once

// Byte-level pieces of the URL Standard shared by the URL parser and the
// application/x-www-form-urlencoded reader: the percent-encode sets,
// percent-encoding and -decoding.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelmar::url_encoding {

// One bit per byte: true when the byte is percent-encoded. Every set holds the
// C0 controls and all bytes above 0x7E, so a UTF-8 text can be encoded byte by
// byte with the same result as encoding it code point by code point.
using EncodeSet = std::array<bool, 256>;

extern const EncodeSet c0_control_set;
extern const EncodeSet fragment_set;
extern const EncodeSet query_set;
extern const EncodeSet special_query_set;
extern const EncodeSet path_set;
extern const EncodeSet userinfo_set;
extern const EncodeSet component_set;
extern const EncodeSet form_urlencoded_set;

inline void append_encoded(std::string& out, unsigned char byte, const EncodeSet& set)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    if (set[byte]) {
        out.push_back('%');
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 0xF]);
    } else {
        out.push_back(static_cast<char>(byte));
    }
}

inline void append_encoded(std::string& out, std::string_view text, const EncodeSet& set)
{
    for (char c : text)
        append_encoded(out, static_cast<unsigned char>(c), set);
}

inline bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Replaces each "%XX" with its byte; a '%' without two hex digits stays.
std::string percent_decode(std::string_view text);

}  // namespace zelmar::url_encoding
