#include "bridge/download_names.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace zelmar::bridge {
namespace {

constexpr char32_t replacement = U'\uFFFD';

// The Unicode White_Space property.
bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

bool is_dropped(char32_t c)
{
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
        return true;
    return std::u32string_view(U"<>:\"|?*").find(c) != std::u32string_view::npos;
}

std::u32string_view trimmed(std::u32string_view text)
{
    while (!text.empty() && is_white_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_white_space(text.back()))
        text.remove_suffix(1);
    return text;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]);
            int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool is_accepted_type(std::u32string_view extension)
{
    return std::any_of(accepted_download_types.begin(), accepted_download_types.end(), [&](std::string_view type) {
        return std::equal(type.begin(), type.end(), extension.begin(), extension.end(),
                          [](char a, char32_t b) { return static_cast<char32_t>(a) == b; });
    });
}

}  // namespace

std::u32string decode_utf8_lossy(std::string_view bytes)
{
    std::u32string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<std::uint8_t>(bytes[i]);
        if (lead < 0x80) {
            out += static_cast<char32_t>(lead);
            ++i;
            continue;
        }
        // How many continuation bytes follow the lead, and the range the first
        // of them must lie in (which rules out overlong forms, surrogates and
        // code points past U+10FFFF).
        int needed = 0;
        std::uint8_t low = 0x80, high = 0xBF;
        char32_t code = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            needed = 2;
            code = lead & 0x0F;
            if (lead == 0xE0)
                low = 0xA0;
            if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            needed = 3;
            code = lead & 0x07;
            if (lead == 0xF0)
                low = 0x90;
            if (lead == 0xF4)
                high = 0x8F;
        } else {
            out += replacement;
            ++i;
            continue;
        }
        std::size_t next = i + 1;
        int got = 0;
        while (got < needed && next < bytes.size()) {
            const auto byte = static_cast<std::uint8_t>(bytes[next]);
            if (byte < low || byte > high)
                break;
            code = (code << 6) | (byte & 0x3F);
            ++next;
            ++got;
            low = 0x80;
            high = 0xBF;
        }
        // A broken sequence counts once, up to the byte that broke it; that byte
        // starts afresh.
        out += got == needed ? code : replacement;
        i = next;
    }
    return out;
}

std::string encode_utf8(std::u32string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = replacement;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string file_name_from_header(std::optional<std::string_view> value)
{
    if (!value)
        return {};
    const bool readable = std::all_of(value->begin(), value->end(), [](char c) {
        auto byte = static_cast<std::uint8_t>(c);
        return byte == '\t' || (byte >= 32 && byte <= 126);
    });
    if (!readable)
        return {};
    return encode_utf8(decode_utf8_lossy(percent_decoded(*value)));
}

std::optional<std::string> clean_file_name(std::string_view proposed)
{
    const std::u32string text = decode_utf8_lossy(proposed);
    std::u32string_view last = text;
    if (auto slash = last.find_last_of(U"/\\"); slash != std::u32string_view::npos)
        last.remove_prefix(slash + 1);

    std::u32string kept;
    std::copy_if(last.begin(), last.end(), std::back_inserter(kept), [](char32_t c) { return !is_dropped(c); });

    std::u32string_view name = trimmed(kept);
    while (!name.empty() && name.back() == U'.')
        name.remove_suffix(1);
    name = trimmed(name);

    const auto dot = name.rfind(U'.');
    if (dot == std::u32string_view::npos)
        return std::nullopt;
    const std::u32string_view stem = trimmed(name.substr(0, dot));
    std::u32string extension(name.substr(dot + 1));
    for (char32_t& c : extension)
        if (c >= U'A' && c <= U'Z')
            c = c - U'A' + U'a';
    if (stem.empty() || !is_accepted_type(extension))
        return std::nullopt;
    return encode_utf8(stem) + "." + encode_utf8(extension);
}

}  // namespace zelmar::bridge
