/*
 * Finds an asset's record by binary search over the key-sorted table, then decompresses its brotli
 * stream into a fresh buffer sized by the recorded plain size.
 */
#include "core/embedded_assets.h"

#include <algorithm>

#include <brotli/decode.h>

namespace zelmar::assets {

std::optional<std::vector<std::uint8_t>> lookup_asset(std::string_view key)
{
    auto table = embedded_table();
    auto it = std::lower_bound(table.begin(), table.end(), key,
                               [](const EmbeddedAsset& a, std::string_view k) { return a.key < k; });
    if (it == table.end() || it->key != key)
        return std::nullopt;

    std::vector<std::uint8_t> plain(it->plain_size);
    std::size_t size = plain.size();
    // size goes in as the buffer's capacity and comes back as the number of bytes written, so a
    // stream that stops short is caught by the comparison below.
    auto result = BrotliDecoderDecompress(it->brotli.size(), it->brotli.data(), &size, plain.data());
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != it->plain_size)
        return std::nullopt;
    return plain;
}

}  // namespace zelmar::assets
