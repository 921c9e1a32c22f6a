// Filling the placeholders of a text. Input: the text, then name and value
// pairs, NUL between all of them. With no pairs the text stays, and a pair
// whose value is its own placeholder changes nothing.

#include <string>
#include <vector>

#include "base/text.h"
#include "fuzz_check.h"
#include "core/i18n/texts.h"

using namespace zelmar;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto parts = text::split(fuzz::as_text(data, size), '\0');
    const std::string_view text = parts.front();
    std::vector<i18n::Placeholder> pairs;
    // The program fills one or two placeholders of a text; a longer chain of
    // values that name the next placeholder grows the text exponentially.
    for (std::size_t i = 1; i + 1 < parts.size() && pairs.size() < 3; i += 2)
        pairs.push_back({parts[i], parts[i + 1]});

    require(i18n::fill_placeholders(text, std::span<const i18n::Placeholder>()) == text, "no pairs change nothing");
    const std::string filled = i18n::fill_placeholders(text, pairs);
    for (const auto& [name, value] : pairs) {
        const std::string own = "{" + std::string(name) + "}";
        const i18n::Placeholder same{name, own};
        require(i18n::fill_placeholders(filled, std::span(&same, 1)) == filled,
                "a value is not scanned by its own pair");
    }
    return 0;
}
