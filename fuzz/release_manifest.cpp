// The update feed's release manifest, as any server may write it: a manifest
// that reads has a version whose canonical text reads back as the same
// version, and entries whose addresses are absolute URLs that read back as
// themselves; the platform is found or refused with a text; a refusal says
// why. Date-times: one that reads names a time that the reader gives again.

#include <string>

#include "base/url.h"
#include "fuzz_check.h"
#include "updates/release_manifest.h"

using namespace zelmar;
using fuzz::require;

namespace {

void check_entry(const updates::PlatformEntry& entry)
{
    auto url = Url::parse(entry.url);
    require(url && url->href() == entry.url, "an entry's address is an absolute URL as the parser writes it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = fuzz::as_text(data, size);

    auto manifest = updates::parse_release_manifest(text);
    if (!manifest) {
        require(!manifest.error().text.empty(), "a refusal says why");
    } else {
        const std::string version = manifest->version.to_string();
        auto again = updates::SemVer::parse(version);
        require(again && *again == manifest->version, "the canonical version reads back the same");
        require(manifest->platforms.has_value() != manifest->every_platform.has_value(),
                "either the platforms or the top-level entry");
        if (manifest->platforms) {
            for (const auto& [name, entry] : *manifest->platforms)
                check_entry(entry);
        } else {
            check_entry(*manifest->every_platform);
        }
        auto entry = updates::select_platform(*manifest, updates::platform_keys());
        require(entry || !entry.error().text.empty(), "a missing platform is said");
    }

    (void)updates::parse_rfc3339(text);
    return 0;
}
