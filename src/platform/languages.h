#pragma once

// The user's preferred languages for the program's own texts.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelmar::platform {

// Reads one environment variable; none when it is not set.
using EnvironmentReader = std::function<std::optional<std::string>(std::string_view name)>;

// The user's preferred UI languages, most preferred first, as language tags
// such as "nl-BE": the entries of LANGUAGE (a colon-separated list), then the
// message locale, which is the first non-empty of LC_ALL, LC_MESSAGES and
// LANG. Like the C library's own message lookup, LANGUAGE counts only when
// the message locale is not the untranslated C (or POSIX) one. Locale names
// are reduced to their language and region ("nl_BE.UTF-8@euro" gives
// "nl-BE"); C and POSIX entries are dropped, and so are repeats. Empty when
// nothing is known.
std::vector<std::string> preferred_ui_languages();
std::vector<std::string> preferred_ui_languages(const EnvironmentReader& environment);

// "nl_BE.UTF-8@euro" gives "nl-BE": the codeset and the modifier go, '_'
// becomes '-'. None for an empty name and for the C and POSIX locales.
std::optional<std::string> language_tag_of_locale(std::string_view locale);

}  // namespace zelmar::platform
