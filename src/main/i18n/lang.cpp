/*
 * Maps the first preferred UI language to Nl, Fr or En, falling back to En when none is given.
 */
#include "main/i18n/lang.h"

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

Lang detect_language(std::optional<std::string_view> preferred)
{
    if (!preferred)
        return Lang::En;
    // Only the primary subtag is kept, lowercased: "NL-be" and "fr_CA" give "nl" and "fr", while
    // "de" falls to En.
    std::string code(preferred->substr(0, preferred->find_first_of("-_")));
    for (char& c : code) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    if (code == "nl")
        return Lang::Nl;
    if (code == "fr")
        return Lang::Fr;
    return Lang::En;
}

}  // namespace zelmar::i18n
