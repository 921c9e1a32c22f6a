// The user's preferred languages from the environment, and the program's
// language from the first of them. Input: the values of LANGUAGE, LC_ALL,
// LC_MESSAGES and LANG, NUL between them (a missing one is unset).

#include <algorithm>
#include <array>
#include <string>

#include "base/text.h"
#include "fuzz_check.h"
#include "core/i18n/lang.h"
#include "platform/languages.h"

using namespace zelmar;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static constexpr std::array<std::string_view, 4> names = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    std::array<std::optional<std::string>, 4> values;
    const auto pieces = text::split(fuzz::as_text(data, size), '\0');
    for (std::size_t i = 0; i < values.size() && i < pieces.size(); ++i)
        values[i] = std::string(pieces[i]);
    const auto languages = platform::preferred_ui_languages([&](std::string_view name) {
        const auto at = std::find(names.begin(), names.end(), name);
        return at == names.end() ? std::nullopt : values[static_cast<std::size_t>(at - names.begin())];
    });
    for (std::size_t i = 0; i < languages.size(); ++i) {
        const auto& tag = languages[i];
        // A malformed locale name ("C:", "nl BE") stays malformed; the codeset
        // and the modifier go all the same.
        require(!tag.empty() && tag.find_first_of("_.@") == std::string::npos, "a tag is a bare language tag");
        require(tag != "C" && tag != "POSIX", "the untranslated locale is no language");
        require(std::find(languages.begin(), languages.begin() + static_cast<std::ptrdiff_t>(i), tag) ==
                    languages.begin() + static_cast<std::ptrdiff_t>(i),
                "no tag is repeated");
    }

    const auto first = languages.empty() ? std::nullopt : std::optional<std::string_view>(languages.front());
    const i18n::Lang lang = i18n::detect_language(first);
    if (lang != i18n::Lang::En) {
        std::string code(first->substr(0, first->find('-')));
        std::transform(code.begin(), code.end(), code.begin(), [](char c) { return c | 0x20; });
        require(code == (lang == i18n::Lang::Nl ? "nl" : "fr"), "Dutch and French come from their codes only");
    }
    return 0;
}
