#pragma once

// The language of the program's own texts, chosen once at start from the
// user's first preferred language and fixed for the run.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelmar::i18n {

// The value is the column of every text table, so the numbers are fixed.
// English is the answer for every other language and whenever nothing is known.
enum class Lang : std::uint8_t { Nl = 0, Fr = 1, En = 2 };

// The user's most preferred UI language ("nl-BE"), none when nothing is known.
std::optional<std::string> preferred_ui_language();

// The language for this run, from preferred_ui_language(). Never fails.
Lang detect_language();

// The rule itself: the code before the first '-' or '_', ASCII capitals made
// lower case, "nl" gives Dutch, "fr" French, anything else (also "nld") English.
Lang detect_language(std::optional<std::string_view> preferred);

// The web views' preferred languages for this run, from
// platform::preferred_ui_languages(): see below.
std::vector<std::string> web_languages(Lang lang);

// The user's preferred languages led by the run's language, so that the
// pages speak it as the menus do: first the user's most preferred language
// when it is the run's ("nl-BE" for Dutch), else the run's own code ("en" for
// a user whose first language is German), then the user's others in their
// order, repeats left out (letters compared without case).
std::vector<std::string> web_languages(Lang lang, const std::vector<std::string>& preferred);

}  // namespace zelmar::i18n
