/*
 * Turns a page's proposed download name into a plain file name, or refuses it.
 * file_name_from_header first screens and percent-decodes the raw header value. clean_file_name
 * then keeps the last path part, drops unwanted characters, and accepts only a non-empty stem with
 * an allowed extension.
 */
#include "bridge/download_names.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/text.h"
#include "base/url_encoding.h"

namespace zelmar::bridge {
namespace {

// Dropped characters are C0 controls, DEL, C1 controls and the seven characters in the list.
bool is_dropped(char32_t c)
{
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
        return true;
    return std::u32string_view(U"<>:\"|?*").find(c) != std::u32string_view::npos;
}

bool is_accepted_type(std::string_view extension)
{
    return std::find(accepted_download_types.begin(), accepted_download_types.end(), extension)
        != accepted_download_types.end();
}

// The result is a view into the same text, so the caller's string must outlive it.
std::string_view without_trailing_full_stops(std::string_view name)
{
    while (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    return name;
}

}  // namespace

std::string file_name_from_header(std::optional<std::string_view> value)
{
    if (!value)
        return {};
    // A single byte outside tab and 32–126, such as a raw UTF-8 byte, makes the whole value empty.
    // It is not filtered byte by byte.
    const bool readable = std::all_of(value->begin(), value->end(), [](char c) {
        auto byte = static_cast<std::uint8_t>(c);
        return byte == '\t' || (byte >= 32 && byte <= 126);
    });
    if (!readable)
        return {};
    return text::to_valid_utf8(url_encoding::percent_decode(*value));
}

std::optional<std::string> clean_file_name(std::string_view proposed)
{
    // Slashes and backslashes are single bytes that never occur inside a
    // multi-byte sequence, so the text can be cut at them as bytes.
    const std::string valid = text::to_valid_utf8(proposed);
    std::string_view last = valid;
    // For "a/b\\c.pdf" the last separator is the backslash, so "c.pdf" remains.
    if (auto slash = last.find_last_of("/\\"); slash != std::string_view::npos)
        last.remove_prefix(slash + 1);

    std::string kept;
    for (std::size_t at = 0; at < last.size();) {
        const text::Utf8Step step = text::next_code_point(last, at);
        if (!is_dropped(step.code_point))
            kept.append(last.substr(at, step.length));
        at += step.length;
    }

    // For " report.pdf. " the steps give "report.pdf. ", then " report.pdf", then "report.pdf".
    const std::string_view name = text::trim(without_trailing_full_stops(text::trim(kept)));
    // The last full stop splits the name. "Q1.notes.PDF" gives the stem "Q1.notes" and the
    // extension "PDF", lowered to "pdf".
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return std::nullopt;
    const std::string_view stem = text::trim(name.substr(0, dot));
    std::string extension(name.substr(dot + 1));
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    // A name with no stem, such as ".pdf", is refused, as is any extension not in the list.
    if (stem.empty() || !is_accepted_type(extension))
        return std::nullopt;
    return fmt::format("{}.{}", stem, extension);
}

}  // namespace zelmar::bridge
