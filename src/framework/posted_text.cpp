#include "framework/posted_text.h"

#include "base/text.h"

namespace zelmar::framework {

namespace {

// A code point above the Basic Multilingual Plane is a surrogate pair.
std::size_t utf16_units(const text::Utf8Step& step)
{
    return step.valid && step.code_point > 0xFFFF ? 2 : 1;
}

}  // namespace

Utf8PostedText::Utf8PostedText(SharedText text) : m_text(std::move(text))
{
    const std::string_view all = m_text.view();
    for (std::size_t at = 0; at < all.size();) {
        const auto step = text::next_code_point(all, at);
        m_length += utf16_units(step);
        at += step.length;
    }
}

std::string_view Utf8PostedText::head(std::size_t count)
{
    const std::string_view all = m_text.view();
    std::size_t at = 0;
    // A pair that the count would split is left out whole.
    for (std::size_t units = 0; at < all.size();) {
        const auto step = text::next_code_point(all, at);
        if (units + utf16_units(step) > count)
            break;
        units += utf16_units(step);
        at += step.length;
    }
    return all.substr(0, at);
}

}  // namespace zelmar::framework
