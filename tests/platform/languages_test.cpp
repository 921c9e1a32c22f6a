/*
 * Checks, case by case, how locale names become language tags and how the preferred interface
 * languages are read from the environment. The environment is injected as a reader over a map, so
 * each case runs without touching the process's variables.
 */
#include "platform/languages.h"

#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace zelmar::platform {
namespace {

TEST(Languages, LocaleNamesBecomeLanguageTags)
{
    struct Case {
        std::string_view locale;
        std::optional<std::string> want;
    };
    // The codeset and modifier are cut and the underscore becomes a hyphen, so nl_BE.UTF-8@euro
    // gives nl-BE. The C and POSIX locales, and names with no language, give none.
    const Case cases[] = {
        {"nl_BE.UTF-8@euro", "nl-BE"}, {"fr_BE.UTF-8", "fr-BE"}, {"fr_FR@euro", "fr-FR"},
        {"en_US", "en-US"},           {"nl", "nl"},              {"sr_RS@latin", "sr-RS"},
        {"C", std::nullopt},          {"C.UTF-8", std::nullopt}, {"POSIX", std::nullopt},
        {"", std::nullopt},           {".UTF-8", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        EXPECT_EQ(language_tag_of_locale(c.locale), c.want);
    }
}

TEST(Languages, PreferredFromTheEnvironment)
{
    using Env = std::map<std::string, std::string, std::less<>>;
    struct Case {
        Env env;
        std::vector<std::string> want;
    };
    // LC_ALL wins over LC_MESSAGES, which wins over LANG. LANGUAGE's colon list comes first, with
    // empty and C entries skipped, duplicates dropped and the locale's own tag last, so
    // ::nl:C:nl_BE.UTF-8: under nl_BE gives nl, nl-BE.
    const Case cases[] = {
        {{}, {}},
        {{{"LANG", "nl_BE.UTF-8"}}, {"nl-BE"}},
        {{{"LANG", "fr_BE.UTF-8"}, {"LC_MESSAGES", "nl_BE.UTF-8"}}, {"nl-BE"}},
        {{{"LANG", "fr_BE.UTF-8"}, {"LC_MESSAGES", "nl_BE.UTF-8"}, {"LC_ALL", "en_GB.UTF-8"}}, {"en-GB"}},
        // An empty variable does not count; the next one is asked.
        {{{"LANG", "fr_BE.UTF-8"}, {"LC_ALL", ""}}, {"fr-BE"}},
        {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "nl_BE:fr:en"}}, {"nl-BE", "fr", "en", "en-US"}},
        {{{"LANG", "nl_BE.UTF-8"}, {"LANGUAGE", "::nl:C:nl_BE.UTF-8:"}}, {"nl", "nl-BE"}},
        {{{"LANG", "fr_BE.UTF-8"}, {"LANGUAGE", ""}}, {"fr-BE"}},
        // In the C locale LANGUAGE is not looked at, as the C library does.
        {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "nl"}}, {}},
        {{{"LANG", "nl_BE.UTF-8"}, {"LC_ALL", "C"}, {"LANGUAGE", "nl"}}, {}},
        {{{"LANGUAGE", "nl"}}, {}},
        {{{"LANG", "POSIX"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", c.env));
        // A variable missing from the map reads as unset; the map's transparent std::less lets
        // find take the string_view directly.
        auto reader = [&c](std::string_view name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end())
                return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(preferred_ui_languages(reader), c.want);
    }
}

}  // namespace
}  // namespace zelmar::platform
