// Minisign public key and signature files, as a feed or a build may carry
// them: a file that reads gives the same key or signature once written out
// again; a refusal says why; and a check of any signature against any key
// and message ends with an answer (the fuzz input never carries a valid
// signature, so it is refused).

#include <string>

#include "base/base64.h"
#include "fuzz_check.h"
#include "updates/minisign.h"

using namespace zelmar;
using namespace zelmar::updates;
using fuzz::require;

namespace {

std::string key_file(const minisign::PublicKey& key)
{
    std::string raw = "Ed";
    raw.append(key.key_id.begin(), key.key_id.end());
    raw.append(key.key.begin(), key.key.end());
    return "untrusted comment: again\n" + base64::encode(raw) + "\n";
}

std::string signature_file(const minisign::Signature& signature)
{
    std::string raw = signature.form == minisign::SignatureForm::Prehashed ? "ED" : "Ed";
    raw.append(signature.key_id.begin(), signature.key_id.end());
    raw.append(signature.signature.begin(), signature.signature.end());
    const std::string global(signature.global_signature.begin(), signature.global_signature.end());
    return "untrusted comment: again\n" + base64::encode(raw) + "\ntrusted comment: " + signature.trusted_comment +
           "\n" + base64::encode(global) + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = fuzz::as_text(data, size);

    auto key = minisign::parse_public_key(text);
    if (key) {
        auto again = minisign::parse_public_key(key_file(*key));
        require(again && again->key_id == key->key_id && again->key == key->key, "a key reads back the same");
    } else {
        require(!key.error().text.empty(), "a refused key says why");
    }

    auto signature = minisign::parse_signature(text);
    if (signature) {
        auto again = minisign::parse_signature(signature_file(*signature));
        require(again && again->form == signature->form && again->key_id == signature->key_id &&
                    again->signature == signature->signature &&
                    again->trusted_comment == signature->trusted_comment &&
                    again->global_signature == signature->global_signature,
                "a signature reads back the same");
        minisign::PublicKey signer;
        signer.key_id = signature->key_id;
        require(!minisign::verify(signer, *signature, text), "a made-up signature does not verify");
    } else {
        require(!signature.error().text.empty(), "a refused signature says why");
    }

    (void)minisign::decode_public_key(text);
    (void)minisign::decode_signature(text);
    return 0;
}
