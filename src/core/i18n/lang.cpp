/*
 * Chooses the run's language from the platform's first preferred UI language, and builds the web
 * views' language list led by that language. The entry points without arguments fetch the platform
 * list and pass it to the overloads that hold the rules.
 */
#include "core/i18n/lang.h"

#include <algorithm>

#include "platform/languages.h"

namespace zelmar::i18n {

std::optional<std::string> preferred_ui_language()
{
    auto languages = platform::preferred_ui_languages();
    if (languages.empty())
        return std::nullopt;
    return std::move(languages.front());
}

Lang detect_language()
{
    return detect_language(preferred_ui_language());
}

namespace {

std::string ascii_lower(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// The language code of a tag: what precedes the first '-' or '_', in lower case.
std::string language_code(std::string_view tag)
{
    // Without a separator, find_first_of gives npos and substr keeps the whole tag, so "FR" gives
    // "fr" and "nld" stays "nld".
    return ascii_lower(tag.substr(0, tag.find_first_of("-_")));
}

std::string_view code_of(Lang lang)
{
    switch (lang) {
    case Lang::Nl: return "nl";
    case Lang::Fr: return "fr";
    case Lang::En: break;
    }
    return "en";
}

}  // namespace

Lang detect_language(std::optional<std::string_view> preferred)
{
    if (!preferred)
        return Lang::En;
    const std::string code = language_code(*preferred);
    if (code == "nl")
        return Lang::Nl;
    if (code == "fr")
        return Lang::Fr;
    return Lang::En;
}

std::vector<std::string> web_languages(Lang lang)
{
    return web_languages(lang, platform::preferred_ui_languages());
}

std::vector<std::string> web_languages(Lang lang, const std::vector<std::string>& preferred)
{
    std::vector<std::string> languages;
    // Only the user's first preferred tag can lead. For Fr with ["de-DE", "fr-BE"] the list starts
    // with "fr", then adds "de-DE" and "fr-BE", because "fr-BE" is a different string from "fr".
    if (!preferred.empty() && language_code(preferred.front()) == code_of(lang))
        languages.push_back(preferred.front());
    else
        languages.emplace_back(code_of(lang));
    for (const auto& language : preferred) {
        // Whole tags are compared after lowering ASCII letters. A leading tag taken from preferred
        // meets itself again in this loop and is skipped.
        const bool repeated = std::ranges::any_of(
            languages, [&](const std::string& kept) { return ascii_lower(kept) == ascii_lower(language); });
        if (!repeated)
            languages.push_back(language);
    }
    return languages;
}

}  // namespace zelmar::i18n
