/*
 * Checks an update package against the configured key and the release's announced version. The key
 * and the release's signature are decoded from base64. The signature is then checked either
 * against the digest a download took as the bytes arrived or over the package bytes themselves.
 * Last, the signed comment's "version:" part must name the same version the feed announced. A
 * missing version part fails only under require_signed_version.
 */
#include "updates/package_check.h"

#include <optional>

#include <fmt/format.h>

#include "updates/minisign.h"
#include "updates/semver.h"

namespace zelmar::updates {

namespace {

constexpr std::string_view version_prefix = "version:";

// The first tab-separated part of the trusted comment that starts with
// "version:", without those eight characters.
std::optional<std::string_view> signed_version(std::string_view trusted_comment)
{
    // Each pass checks one part and then drops it and its tab. For "timestamp:1\tversion:v2.0",
    // the first part fails, the second yields "v2.0". A bare "version:" yields an empty view, not
    // nullopt.
    for (;;) {
        auto tab = trusted_comment.find('\t');
        auto part = trusted_comment.substr(0, tab);
        if (part.starts_with(version_prefix))
            return part.substr(version_prefix.size());
        if (tab == std::string_view::npos)
            return std::nullopt;
        trusted_comment.remove_prefix(tab + 1);
    }
}

bool same_version(std::string_view signed_text, std::string_view announced)
{
    // Both texts are compared as semantic versions after dropping a leading "v", so "v1.2.0"
    // matches "1.2.0".
    auto signed_semver = SemVer::parse(without_leading_v(signed_text));
    auto announced_semver = SemVer::parse(without_leading_v(announced));
    if (signed_semver && announced_semver)
        return *signed_semver == *announced_semver;
    // If either side is not a semantic version, only the exact same text passes.
    return signed_text == announced;
}

}  // namespace

bool is_prehashed_signature(const ReleaseInfo& release)
{
    auto signature = minisign::decode_signature(release.signature);
    return signature && signature->form == minisign::SignatureForm::Prehashed;
}

Status verify_package(std::string_view package, const ReleaseInfo& release, std::string_view pubkey_base64,
                      bool require_signed_version, const std::optional<ArrivedDigest>& arrived)
{
    auto key = TRY(minisign::decode_public_key(pubkey_base64));
    auto signature = TRY(minisign::decode_signature(release.signature));
    // The digest path needs all three conditions. A recorded size of 1000 against a 999-byte
    // package falls back to verify, which hashes or reads `package` itself.
    if (arrived && arrived->size == package.size() && signature.form == minisign::SignatureForm::Prehashed)
        TRY_STATUS(minisign::verify_digest(key, signature, arrived->digest));
    else
        TRY_STATUS(minisign::verify(key, signature, package));

    auto version = signed_version(signature.trusted_comment);
    // The signature has already passed here, so an unversioned comment is accepted when the rule
    // is off.
    if (!version) {
        if (!require_signed_version)
            return ok();
        return fail(
            "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
            "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.");
    }
    if (!same_version(*version, release.version))
        return fail(fmt::format("The update was signed for version {} but the update endpoint announced version {}. "
                                "The endpoint response may have been tampered with to force installing a different "
                                "release.",
                                *version, release.version));
    return ok();
}

}  // namespace zelmar::updates
