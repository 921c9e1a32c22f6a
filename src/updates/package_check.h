#pragma once

// The check of an update package, after its download and again before it is
// installed: its minisign signature is the update key's, over these bytes,
// with its trusted comment signed; and the comment's "version:" part (one of
// its tab-separated parts) names the release's version. A comment without
// one passes only when require_signed_version is off.

#include <string_view>

#include "base/result.h"
#include "updates/release_manifest.h"

namespace zelmar::updates {

// `pubkey_base64`: the update key as the configuration holds it. The package
// is read in place, once. Errors: the signature library's texts, and the two
// texts of the signed-version rule.
Status verify_package(std::string_view package, const ReleaseInfo& release, std::string_view pubkey_base64,
                      bool require_signed_version);

}  // namespace zelmar::updates
