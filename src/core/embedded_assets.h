#pragma once

// The program's front-end files (the start page), carried inside the executable
// as brotli streams in a constant table sorted by key. The table is generated at
// build time by tools/embed_assets.cpp; nothing is built at start-up.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zelmar::assets {

struct EmbeddedAsset {
    std::string_view key;                   // e.g. "/index.html"
    std::span<const unsigned char> brotli;  // one brotli stream
    std::size_t plain_size;
};

// The generated table, sorted by key.
std::span<const EmbeddedAsset> embedded_table();

// Finds an asset by its exact key and decompresses it into a new buffer; the
// table keeps no decompressed copy. None for any other key, or for a stream that
// does not decompress to its recorded size.
std::optional<std::vector<std::uint8_t>> lookup_asset(std::string_view key);

}  // namespace zelmar::assets
