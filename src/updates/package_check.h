#pragma once

// The check of an update package, after its download and again before it is
// installed: its minisign signature is the update key's, over these bytes,
// with its trusted comment signed; and the comment's "version:" part (one of
// its tab-separated parts) names the release's version. A comment without
// one passes only when require_signed_version is off.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "updates/minisign.h"
#include "updates/release_manifest.h"

namespace zelmar::updates {

// What a download saw of its package as the bytes arrived: how many there
// were and their BLAKE2b-512.
struct ArrivedDigest {
    std::uint64_t size = 0;
    minisign::Digest digest{};
};

// `pubkey_base64`: the update key as the configuration holds it. The package
// is read in place, once. Errors: the signature library's texts, and the two
// texts of the signed-version rule.
// `arrived`, for a package whose hash was taken as it arrived: a signature of
// the prehashed form is checked against that digest, without a second pass
// over the bytes, when the digest covers exactly `package`'s length; in every
// other case (a legacy signature, no digest, a digest of another length) the
// bytes themselves are read.
Status verify_package(std::string_view package, const ReleaseInfo& release, std::string_view pubkey_base64,
                      bool require_signed_version, const std::optional<ArrivedDigest>& arrived = std::nullopt);

// Whether the release's signature is of the prehashed form, so that a
// download is worth hashing as it arrives; false for one that does not decode
// (its check after the download says why).
bool is_prehashed_signature(const ReleaseInfo& release);

}  // namespace zelmar::updates
