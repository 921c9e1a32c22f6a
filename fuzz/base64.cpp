// Base64: only the canonical text of some bytes decodes, and every byte
// string encodes to a text that decodes back to it.

#include <string>

#include "base/base64.h"
#include "fuzz_check.h"

using namespace zelmar;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = fuzz::as_text(data, size);

    if (auto bytes = base64::decode(text))
        require(base64::encode(*bytes) == text, "only canonical text decodes");
    else
        require(!bytes.error().text.empty(), "a refusal says why");

    const std::string encoded = base64::encode(std::span(data, size));
    require(encoded.size() == (size + 2) / 3 * 4, "the encoded length is padded to whole quads");
    const auto decoded = base64::decode(encoded);
    require(decoded && std::equal(decoded->begin(), decoded->end(), data, data + size) && decoded->size() == size,
            "encoded bytes decode back to themselves");
    return 0;
}
