#include "offline_cache/cache_file.h"

#include <array>
#include <system_error>

#include <gcrypt.h>

#include "base/crypto_library.h"
#include "base/files.h"
#include "base/text.h"

namespace zelmar::offline_cache {

std::string lower_hex_bytes(std::span<const std::uint8_t> bytes)
{
    return text::hex_bytes(bytes, text::HexCase::Lower);
}

std::filesystem::path cache_file_path(const std::filesystem::path& product_folder, std::string_view api_base)
{
    // SHA-256 of a few bytes in memory cannot fail short of a library too
    // old to use, which leaves the name without its digest.
    std::array<std::uint8_t, 32> digest{};
    const bool hashed = crypto::library_ready();
    if (hashed)
        gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), api_base.data(), api_base.size());
    const std::span<const std::uint8_t> first_four(digest.data(), hashed ? 4 : 0);
    return product_folder / ("offline-cache-" + lower_hex_bytes(first_four) + ".bin");
}

std::filesystem::path temp_path(const std::filesystem::path& path)
{
    std::filesystem::path temp = path;
    temp += ".tmp";
    return temp;
}

Status write_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes)
{
    TRY_STATUS(create_private_folders(path.parent_path()));
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return write_whole_file_through(temp_path(path), path, text, 0600);
}

}  // namespace zelmar::offline_cache
