/*
 * Turns query strings into ordered name-value pairs and back. Parsing cuts the input into pieces
 * and decodes each name and value through decode_part; serializing writes each one through
 * append_part. Both directions pass the text through text::to_valid_utf8.
 */
#include "base/form_urlencoded.h"

#include "base/text.h"
#include "base/url_encoding.h"

namespace zelmar {
namespace {

std::string decode_part(std::string_view part)
{
    // '+' becomes a blank before percent-decoding, so an encoded "%2B" stays a plus: "a+b%2B"
    // decodes to "a b+".
    std::string plus_as_blank(part);
    for (char& c : plus_as_blank) {
        if (c == '+')
            c = ' ';
    }
    return text::to_valid_utf8(url_encoding::percent_decode(plus_as_blank));
}

void append_part(std::string& out, std::string_view part)
{
    for (char c : text::to_valid_utf8(part)) {
        if (c == ' ')
            out.push_back('+');
        else
            url_encoding::append_encoded(out, static_cast<unsigned char>(c), url_encoding::form_urlencoded_set);
    }
}

}  // namespace

FormPairs parse_form_urlencoded(std::string_view input)
{
    FormPairs pairs;
    for (;;) {
        std::size_t amp = input.find('&');
        std::string_view piece = input.substr(0, amp);
        if (!piece.empty()) {
            std::size_t eq = piece.find('=');
            std::string_view name = piece.substr(0, eq);
            // Only the first '=' splits the piece, so "a=b=c" gives ("a", "b=c"), and "=x" keeps
            // an empty name.
            std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
            pairs.emplace_back(decode_part(name), decode_part(value));
        }
        if (amp == std::string_view::npos)
            break;
        input.remove_prefix(amp + 1);
    }
    return pairs;
}

std::string serialize_form_urlencoded(std::span<const std::pair<std::string, std::string>> pairs)
{
    std::string out;
    bool first = true;
    for (const auto& [name, value] : pairs) {
        if (!first)
            out.push_back('&');
        first = false;
        append_part(out, name);
        // The '=' is written even for an empty value, so a parsed bare "a" serializes as "a=".
        out.push_back('=');
        append_part(out, value);
    }
    return out;
}

}  // namespace zelmar
