// The settings file's reader and writer. A text is read as the loader reads
// it (UTF-8 first); settings that read are written and read back equal, and
// the written text is stable.

#include <string>

#include "base/text.h"
#include "fuzz_check.h"
#include "core/settings.h"

using namespace zelmar;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = fuzz::as_text(data, size);
    if (!text::is_valid_utf8(text))
        return 0;
    const auto settings = parse_settings(text);
    if (!settings) {
        require(!settings.error().text.empty(), "a refusal says why");
        return 0;
    }
    const std::string written = settings_text(*settings);
    const auto again = parse_settings(written);
    require(again.has_value(), "written settings read back");
    require(*again == *settings, "written settings read back equal");
    require(settings_text(*again) == written, "writing the settings is stable");
    return 0;
}
