// Semantic versions from the feed and from signatures: a version that reads
// is written back as text that reads as the same version, equal to itself in
// every comparison; and ordering two versions read from the input agrees
// whichever way round they are compared.

#include "fuzz_check.h"
#include "updates/semver.h"

using namespace zelmar;
using namespace zelmar::updates;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = fuzz::as_text(data, size);
    const auto [first, second] = fuzz::split_once(text, '\n');

    auto a = SemVer::parse(without_leading_v(first));
    if (!a) {
        require(!a.error().text.empty(), "a refusal says why");
        return 0;
    }
    auto again = SemVer::parse(a->to_string());
    require(again && *again == *a && (*again <=> *a) == 0, "the canonical text reads back the same");

    auto b = SemVer::parse(second);
    if (b) {
        const auto forward = *a <=> *b;
        const auto backward = *b <=> *a;
        require((forward < 0) == (backward > 0) && (forward == 0) == (backward == 0) && (forward == 0) == (*a == *b),
                "the order agrees both ways round and with equality");
    }
    return 0;
}
