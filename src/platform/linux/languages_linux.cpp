/*
 * Builds the ordered list of UI language tags from the POSIX locale environment. The first
 * non-empty of LC_ALL, LC_MESSAGES and LANG picks the locale, and the entries of LANGUAGE's colon
 * list come before it. Each entry becomes a tag by cutting the codeset and modifier and turning
 * underscores into hyphens.
 */
#include "platform/languages.h"

#include <algorithm>
#include <cstdlib>

namespace zelmar::platform {
namespace {

std::optional<std::string> process_environment(std::string_view name)
{
    // getenv needs a NUL-terminated name, which a string_view does not promise, so a string is
    // built.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

void add_unique(std::vector<std::string>& list, std::string tag)
{
    if (std::find(list.begin(), list.end(), tag) == list.end())
        list.push_back(std::move(tag));
}

}  // namespace

std::optional<std::string> language_tag_of_locale(std::string_view locale)
{
    // "pt_BR.UTF-8@euro" gives base "pt_BR" and tag "pt-BR"; "C", "POSIX" or an empty base give
    // none.
    std::string_view base = locale.substr(0, locale.find_first_of(".@"));
    if (base.empty() || base == "C" || base == "POSIX")
        return std::nullopt;
    std::string tag(base);
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
}

std::vector<std::string> preferred_ui_languages(const EnvironmentReader& environment)
{
    std::optional<std::string> locale;
    for (std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        locale = environment(name);
        if (locale && !locale->empty())
            break;
    }
    auto locale_tag = locale ? language_tag_of_locale(*locale) : std::nullopt;
    // A program running in the C locale shows its untranslated texts whatever
    // LANGUAGE says; so does ours, which keeps it in step with the desktop.
    if (!locale_tag)
        return {};

    std::vector<std::string> languages;
    std::string_view list;
    auto language = environment("LANGUAGE");
    if (language)
        list = *language;
    // C and empty entries are skipped and duplicates dropped, so the locale tag comes last unless
    // LANGUAGE already named it.
    while (!list.empty()) {
        std::size_t colon = list.find(':');
        if (auto tag = language_tag_of_locale(list.substr(0, colon)))
            add_unique(languages, std::move(*tag));
        list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
    add_unique(languages, std::move(*locale_tag));
    return languages;
}

std::vector<std::string> preferred_ui_languages()
{
    return preferred_ui_languages(process_environment);
}

}  // namespace zelmar::platform
