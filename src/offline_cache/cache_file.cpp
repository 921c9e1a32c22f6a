#include "offline_cache/cache_file.h"

#include <algorithm>
#include <system_error>

#include <openssl/evp.h>

#include "base/files.h"
#include "base/text.h"

namespace zelmar::offline_cache {

std::string lower_hex_bytes(std::span<const std::uint8_t> bytes)
{
    return text::hex_bytes(bytes, text::HexCase::Lower);
}

std::filesystem::path cache_file_path(const std::filesystem::path& product_folder, std::string_view api_base)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    // SHA-256 of a few bytes in memory cannot fail short of a broken OpenSSL.
    if (EVP_Digest(api_base.data(), api_base.size(), digest, &digest_length, EVP_sha256(), nullptr) != 1)
        digest_length = 0;
    const std::span<const std::uint8_t> first_four(digest, std::min(digest_length, 4u));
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
