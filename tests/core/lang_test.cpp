/*
 * Tests the language choice. It covers the Lang enum's size and values, detect_language from one
 * preferred tag or from the environment, and web_languages, the list that starts with a tag of the
 * run's language. Only the first two letters and what follows them decide: nl or fr in any case,
 * followed by the end, a dash or an underscore. Anything else, and no tag at all, gives English.
 */
#include "core/i18n/lang.h"

#include <gtest/gtest.h>

#include "fakes/scoped_env.h"

namespace zelmar::i18n {
namespace {

TEST(Lang, IsOneByteWithFixedColumns)
{
    // The three values are pinned as 0, 1 and 2, so reordering the enum fails here.
    static_assert(sizeof(Lang) == 1);
    EXPECT_EQ(static_cast<int>(Lang::Nl), 0);
    EXPECT_EQ(static_cast<int>(Lang::Fr), 1);
    EXPECT_EQ(static_cast<int>(Lang::En), 2);
}

TEST(Lang, ChosenFromTheFirstPreferredLanguage)
{
    struct Case {
        std::optional<std::string_view> preferred;
        Lang want;
    };
    const Case cases[] = {
        {"nl-BE", Lang::Nl}, {"nl-NL", Lang::Nl},      {"nl", Lang::Nl},         {"NL-be", Lang::Nl},
        {"nl_BE", Lang::Nl}, {"fr-BE", Lang::Fr},      {"fr-FR", Lang::Fr},      {"fr-CA", Lang::Fr},
        {"Fr", Lang::Fr},    {"fr_CH", Lang::Fr},      {"en-US", Lang::En},      {"en-GB", Lang::En},
        {"de-DE", Lang::En}, {"zh-Hans-CN", Lang::En}, {"nld", Lang::En},        {"fra", Lang::En},
        {"-nl", Lang::En},   {"_fr", Lang::En},        {"", Lang::En},           {std::nullopt, Lang::En},
        {"nl-", Lang::Nl},   {"n", Lang::En},          {"nl\xc3\xa9", Lang::En},
    };
    for (auto [preferred, want] : cases) {
        SCOPED_TRACE(preferred.value_or("(none)"));
        EXPECT_EQ(detect_language(preferred), want);
    }
}

TEST(Lang, OnlyTheFirstEntryOfTheEnvironmentCounts)
{
    testing::ScopedEnv env;
    // LANGUAGE is a colon list and wins over LANG; only its first entry is used, turned into a
    // dashed tag.
    env.unset("LC_ALL").unset("LC_MESSAGES").set("LANG", "nl_BE.UTF-8").set("LANGUAGE", "de_DE:nl_BE");
    EXPECT_EQ(preferred_ui_language(), "de-DE");
    EXPECT_EQ(detect_language(), Lang::En);
    env.set("LANGUAGE", "fr_BE:nl_BE");
    EXPECT_EQ(detect_language(), Lang::Fr);
    // Without LANGUAGE, LANG decides, and its encoding suffix is ignored.
    env.unset("LANGUAGE");
    EXPECT_EQ(detect_language(), Lang::Nl);
    // The C locale gives no preferred language at all, and so English.
    env.set("LANG", "C");
    EXPECT_EQ(preferred_ui_language(), std::nullopt);
    EXPECT_EQ(detect_language(), Lang::En);
}

TEST(WebLanguages, LedByTheLanguageOfTheRun)
{
    using List = std::vector<std::string>;
    struct Case {
        List preferred;
        List want;
    };
    const Case cases[] = {
        // LANGUAGE=nl with LANG=en_US.UTF-8: Dutch menus, Dutch pages.
        {{"nl", "en-US"}, {"nl", "en-US"}},
        {{"nl-BE", "fr-BE", "en"}, {"nl-BE", "fr-BE", "en"}},
        {{"fr_BE"}, {"fr_BE"}},
        {{"en-GB"}, {"en-GB"}},
        // A first language of none of the three: the run speaks English.
        {{"de-DE", "nl-BE"}, {"en", "de-DE", "nl-BE"}},
        {{"de-DE", "EN", "nl-BE"}, {"en", "de-DE", "nl-BE"}},
        {{"nld"}, {"en", "nld"}},
        {{}, {"en"}},
        {{"nl-BE", "NL-be", "en-US", "en-us"}, {"nl-BE", "en-US"}},
    };
    for (const auto& [preferred, want] : cases) {
        SCOPED_TRACE(preferred.empty() ? "(none)" : preferred.front());
        // The run's language comes from the first tag alone, as at start-up.
        auto lang = detect_language(preferred.empty() ? std::nullopt : std::optional<std::string_view>(preferred.front()));
        EXPECT_EQ(web_languages(lang, preferred), want);
    }
}

TEST(WebLanguages, FollowTheEnvironmentAsTheRunsLanguageDoes)
{
    testing::ScopedEnv env;
    env.unset("LC_ALL").unset("LC_MESSAGES").set("LANG", "en_US.UTF-8").set("LANGUAGE", "nl");
    EXPECT_EQ(detect_language(), Lang::Nl);
    // Without a list, web_languages reads the environment too: LANGUAGE gives nl, and LANG adds
    // en-US after it.
    EXPECT_EQ(web_languages(detect_language()), (std::vector<std::string>{"nl", "en-US"}));
}

}  // namespace
}  // namespace zelmar::i18n
