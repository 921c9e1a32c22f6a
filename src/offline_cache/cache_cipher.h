#pragma once

// The offline cache's key and its sealed form: AES-256-GCM with a fresh 12-byte
// nonce per seal and the owner's member id as associated data, laid out as
// nonce ‖ ciphertext ‖ tag. The owner id is not stored in the sealed bytes, so
// they open only with the right key and the right owner together.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/system_random.h"

namespace zelmar::offline_cache {

inline constexpr std::size_t key_size = 32;
inline constexpr std::size_t nonce_size = 12;
inline constexpr std::size_t tag_size = 16;
// The GCM tag that ends sealed bytes.
using Tag = std::array<std::uint8_t, tag_size>;
// A sealed value is this much longer than its plaintext.
inline constexpr std::size_t sealed_overhead = nonce_size + tag_size;

// Fills the buffer with random bytes; false when the source fails. The
// program's is the kernel's (system_random).
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

// The cache key in memory: the member it was made for, and the AES-256 key.
struct HeldKey {
    std::string owner;
    std::array<std::uint8_t, key_size> key{};

    HeldKey() = default;
    HeldKey(std::string owner_id, const std::array<std::uint8_t, key_size>& key_bytes);
    HeldKey(const HeldKey&) = default;
    HeldKey& operator=(const HeldKey&) = default;
    // The key bytes are wiped before the memory is given back.
    ~HeldKey();

    bool operator==(const HeldKey&) const = default;
};

// A new random key for the member; fails with "no randomness".
Result<HeldKey> new_cache_key(std::string_view member_id, const RandomSource& random = system_random);

// Seals the plaintext for the key's owner; fails with "no randomness" or
// "not sealed".
Result<std::vector<std::uint8_t>> seal(const HeldKey& key, std::string_view plaintext,
                                       const RandomSource& random = system_random);

// The same within one buffer, which spares a copy of a large value: `buffer`
// holds nonce_size bytes of room and then the plaintext, and leaves as the
// sealed bytes.
Status seal_in_place(const HeldKey& key, std::string& buffer, const RandomSource& random = system_random);

// Opens sealed bytes; none when they are too short, or were not sealed with
// this key for this owner, or were changed since.
std::optional<std::string> open_sealed(const HeldKey& key, std::span<const std::uint8_t> sealed);

// The same within one buffer: on success `buffer` leaves as the plaintext; on
// failure its bytes are wiped and it is to be dropped.
bool open_in_place(const HeldKey& key, std::string& buffer);

}  // namespace zelmar::offline_cache
