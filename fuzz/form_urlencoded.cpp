// application/x-www-form-urlencoded and percent-decoding. Parsed pairs are
// valid UTF-8, serialise to a text that parses back to the same pairs, and
// that text is stable; percent-encoding any bytes and decoding them again
// gives the bytes back.

#include <string>

#include "base/form_urlencoded.h"
#include "base/text.h"
#include "base/url_encoding.h"
#include "fuzz_check.h"

using namespace zelmar;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = fuzz::as_text(data, size);

    const FormPairs pairs = parse_form_urlencoded(text);
    for (const auto& [name, value] : pairs)
        require(text::is_valid_utf8(name) && text::is_valid_utf8(value), "parsed pairs are UTF-8");
    const std::string serialized = serialize_form_urlencoded(pairs);
    const FormPairs again = parse_form_urlencoded(serialized);
    // Empty pieces are skipped, so a pair of empty name and value is written
    // "=" and read back; nothing else changes.
    require(again == pairs, "serialised pairs parse back to themselves");
    require(serialize_form_urlencoded(again) == serialized, "serialising is stable");

    const std::string decoded = url_encoding::percent_decode(text);
    require(decoded.size() <= text.size(), "decoding never grows a text");
    std::string encoded;
    url_encoding::append_encoded(encoded, text, url_encoding::component_set);
    require(url_encoding::percent_decode(encoded) == text, "encoded bytes decode back to themselves");
    return 0;
}
