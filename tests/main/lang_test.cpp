/*
 * Tests how the UI language is picked: Lang is a one-byte enum with pinned values, detect_language
 * maps one preferred language tag to Nl, Fr or En, and preferred_ui_language reads that tag from
 * the environment.
 */
#include "main/i18n/lang.h"

#include <gtest/gtest.h>

#include "fakes/scoped_env.h"

namespace zelmar::i18n {
namespace {

TEST(Lang, IsOneByteWithFixedColumns)
{
    // Size and values are pinned here, so adding or reordering enumerators fails this test first.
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
    // Only the first two letters decide, in any case, and only when the tag ends there or
    // continues with '-' or '_'. So "nl-" is Nl, while "nld", "-nl" and "n" fall back to En, as do
    // an empty or absent tag.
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
    // LC_ALL and LC_MESSAGES are cleared so that only LANGUAGE and LANG are in play. The first
    // LANGUAGE entry, de_DE, comes back with '-' for '_' and gives En, although nl_BE follows it.
    env.unset("LC_ALL").unset("LC_MESSAGES").set("LANG", "nl_BE.UTF-8").set("LANGUAGE", "de_DE:nl_BE");
    EXPECT_EQ(preferred_ui_language(), "de-DE");
    EXPECT_EQ(detect_language(), Lang::En);
    env.set("LANGUAGE", "fr_BE:nl_BE");
    EXPECT_EQ(detect_language(), Lang::Fr);
    // Without LANGUAGE, LANG's nl_BE.UTF-8 decides. LANG=C names no language, so the tag is absent
    // and En is used.
    env.unset("LANGUAGE");
    EXPECT_EQ(detect_language(), Lang::Nl);
    env.set("LANG", "C");
    EXPECT_EQ(preferred_ui_language(), std::nullopt);
    EXPECT_EQ(detect_language(), Lang::En);
}

}  // namespace
}  // namespace zelmar::i18n
