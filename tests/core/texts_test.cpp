/*
 * Checks the translated text tables through translate and ui_text. Every message and UI label is
 * gathered with its Dutch, French and English text. Each key is then checked for matching
 * placeholders, forbidden and required characters, and French spacing. A few texts are compared
 * word for word, and fill_placeholders is tested on its own.
 */
#include "core/i18n/texts.h"

#include <regex>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zelmar::i18n {
namespace {

// Column order of Entry::texts; the French check uses it to find its column.
constexpr Lang languages[] = {Lang::Nl, Lang::Fr, Lang::En};

struct Entry {
    std::string key;
    std::array<std::string_view, 3> texts;
};

// Every text of both tables, 28 + 42 keys with three texts each.
std::vector<Entry> all_entries()
{
    std::vector<Entry> entries;
    // Each index below msg_count is cast to a Msg, so the loop covers the values 0 through
    // msg_count minus one; labels are gathered the same way.
    for (std::size_t i = 0; i < msg_count; ++i) {
        Msg msg = static_cast<Msg>(i);
        // The key label names the enum and index, such as "Msg 10", which is how the ellipsis set
        // refers to entries.
        entries.push_back({fmt::format("Msg {}", i),
                           {translate(Lang::Nl, msg), translate(Lang::Fr, msg), translate(Lang::En, msg)}});
    }
    for (std::size_t i = 0; i < ui_label_count; ++i) {
        UiLabel label = static_cast<UiLabel>(i);
        entries.push_back({fmt::format("UiLabel {}", i),
                           {ui_text(Lang::Nl, label), ui_text(Lang::Fr, label), ui_text(Lang::En, label)}});
    }
    return entries;
}

std::multiset<std::string> placeholders_of(std::string_view text)
{
    // A placeholder is a brace pair with no brace inside, so in {{time}} only {time} matches. The
    // multiset keeps repeats, so {name} used twice differs from once.
    static const std::regex placeholder(R"(\{[^{}]*\})");
    std::multiset<std::string> found;
    // sregex_iterator works on std::string iterators, so the view is copied first.
    std::string s(text);
    for (auto it = std::sregex_iterator(s.begin(), s.end(), placeholder); it != std::sregex_iterator(); ++it)
        found.insert(it->str());
    return found;
}

TEST(Texts, EveryKeyHasTheSamePlaceholdersInAllLanguages)
{
    const std::set<std::string> known = {"{time}", "{name}", "{code}", "{error}", "{version}"};
    auto entries = all_entries();
    // 70 keys times three languages; a size change in either table fails here first.
    ASSERT_EQ(entries.size() * 3, 210u);
    for (const auto& [key, texts] : entries) {
        SCOPED_TRACE(key);
        // Dutch is the reference: the other languages need the same placeholders with the same
        // counts, and each name must be one of the five known.
        auto dutch = placeholders_of(texts[0]);
        EXPECT_EQ(placeholders_of(texts[1]), dutch);
        EXPECT_EQ(placeholders_of(texts[2]), dutch);
        for (const auto& name : dutch)
            EXPECT_TRUE(known.contains(name)) << name;
    }
}

TEST(Texts, CharactersAreTheIntendedOnes)
{
    const std::set<std::string> with_ellipsis = {"Msg 10", "Msg 22", "UiLabel 8", "UiLabel 39", "UiLabel 41"};
    for (const auto& [key, texts] : all_entries()) {
        SCOPED_TRACE(key);
        for (std::size_t column = 0; column < 3; ++column) {
            std::string_view text = texts[column];
            SCOPED_TRACE(std::string(text));
            EXPECT_FALSE(text.empty());
            // Three dots are banned, so an ellipsis must be the single character, and the check
            // below runs both ways: listed keys need it, others must not have it.
            EXPECT_EQ(text.find("..."), std::string_view::npos);
            EXPECT_EQ(text.find("\u00a0"), std::string_view::npos) << "non-breaking space";
            EXPECT_EQ(text.find("\u202f"), std::string_view::npos) << "narrow non-breaking space";
            EXPECT_EQ(text.find("\u2019"), std::string_view::npos) << "typographic apostrophe";
            EXPECT_EQ(text.find("\u2018"), std::string_view::npos);
            // Combining accents (U+0300 to U+036F) would mean decomposed letters.
            EXPECT_FALSE(std::regex_search(std::string(text), std::regex("\xcc[\x80-\xbf]|\xcd[\x80-\xaf]")));
            EXPECT_EQ(text.find("\u2026") != std::string_view::npos, with_ellipsis.contains(key));
            EXPECT_NE(text.front(), ' ');
            EXPECT_NE(text.back(), ' ');
            if (languages[column] == Lang::Fr) {
                for (std::size_t i = 0; i < text.size(); ++i) {
                    // French needs an ordinary space before a colon, semicolon or question mark,
                    // since non-breaking spaces are banned above.
                    if (text[i] == ':' || text[i] == ';' || text[i] == '?') {
                        EXPECT_TRUE(i > 0 && text[i - 1] == ' ') << "no space before " << text[i];
                    }
                }
            }
        }
    }
    // UnpairItem must also end with the ellipsis in every language, not merely contain it.
    for (Lang lang : languages)
        EXPECT_TRUE(translate(lang, Msg::UnpairItem).ends_with("\u2026"));
}

TEST(Texts, SpotChecks)
{
    struct Case {
        std::string_view got, want;
    };
    const Case cases[] = {
        {translate(Lang::Fr, Msg::PrinterName), "Imprimante : {name}"},
        {translate(Lang::Nl, Msg::PrinterName), "Printer: {name}"},
        {translate(Lang::En, Msg::PrinterName), "Printer: {name}"},
        {ui_text(Lang::Fr, UiLabel::ZoomWindow), "Agrandir"},
        {ui_text(Lang::Nl, UiLabel::ZoomWindow), "Zoom"},
        {ui_text(Lang::En, UiLabel::ZoomWindow), "Zoom"},
        {ui_text(Lang::Nl, UiLabel::Services), "Voorzieningen"},
        {ui_text(Lang::Fr, UiLabel::Services), "Services"},
        {ui_text(Lang::En, UiLabel::Services), "Services"},
        {translate(Lang::Nl, Msg::PairedAs), "Gekoppeld als \u201c{name}\u201d"},
        {translate(Lang::Fr, Msg::PairedAs), "Associ\u00e9 en tant que \u00ab {name} \u00bb"},
        {translate(Lang::En, Msg::PairedAs), "Paired as \u201c{name}\u201d"},
        {translate(Lang::En, Msg::NotPaired), "Not paired yet"},
        {translate(Lang::En, Msg::Cancel), "Cancel"},
        {translate(Lang::Nl, Msg::Paired), "Gekoppeld"},
        {translate(Lang::Fr, Msg::Paired), "Associ\u00e9"},
        {translate(Lang::En, Msg::Paired), "Paired"},
        {translate(Lang::Fr, Msg::CardReadNoSession),
         "{time} : carte lue : {name}, pas de s\u00e9ance aujourd'hui ; Zelmar propose la carte pendant 5 minutes"},
        {translate(Lang::En, Msg::UnpairQuestion),
         "Unpair this computer from Zelmar? It stops recording eID reads. You can connect it again from this menu."},
    };
    for (auto [got, want] : cases)
        EXPECT_EQ(got, want);
}

TEST(Texts, FillPlaceholders)
{
    struct Case {
        std::string_view text;
        std::vector<Placeholder> pairs;
        std::string_view want;
    };
    // Pairs apply in order, each replacing every occurrence in the current text. A later pair also
    // rewrites what an earlier one inserted: time={name}, then name=B, turns "{time} {name}" into
    // "{name} {name}" and then "B B". A pair never rescans its own value. Unknown names and
    // unclosed braces stay, names are case-sensitive, and an empty key matches {}.
    const Case cases[] = {
        {"{time}: printed", {{"time", "09:05"}}, "09:05: printed"},
        {"{time}: card read: {name}, recorded on today's session",
         {{"time", "14:30"}, {"name", "H"}},
         "14:30: card read: H, recorded on today's session"},
        {"{time}: refused by Zelmar ({code})", {{"time", "14:30"}}, "14:30: refused by Zelmar ({code})"},
        {"{{time}}", {{"time", "08:00"}}, "{08:00}"},
        {"{name} and {name}", {{"name", "A"}}, "A and A"},
        {"{time} {name}", {{"time", "{name}"}, {"name", "B"}}, "B B"},
        {"{time} {name}", {{"name", "{time}"}, {"time", "C"}}, "C C"},
        {"{time} {name}", {{"name", "{name}"}}, "{time} {name}"},
        {"a {} b {}", {{"", "x"}}, "a x b x"},
        {"{time}: printed", {{"time", ""}}, ": printed"},
        {"{time}: printed", {}, "{time}: printed"},
        {"{Time} {time", {{"time", "T"}}, "{Time} {time"},
        {"{time}{time}", {{"time", "{time}"}}, "{time}{time}"},
        {"", {{"time", "x"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fill_placeholders(c.text, c.pairs), c.want);
    }
    // The callers' usual form.
    EXPECT_EQ(fill_placeholders(translate(Lang::Nl, Msg::PrintFailed), {{"time", "10:00"}, {"error", "geen papier"}}),
              "10:00: afdrukken mislukt (geen papier)");
}

}  // namespace
}  // namespace zelmar::i18n
