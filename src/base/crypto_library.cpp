#include "base/crypto_library.h"

#include <gcrypt.h>

namespace zelmar::crypto {

bool library_ready()
{
    // The version check comes before any other call: it also sets up the
    // library's own state. The rest of its initialisation (secure memory,
    // the allocation handlers, the "finished" mark) is left to libsecret,
    // which does it only when nobody has finished it before; marking it
    // finished here would take that set-up from libsecret, and the digests,
    // the cipher and the checks used here need none of it.
    static const bool ready = gcry_check_version(GCRYPT_VERSION) != nullptr;
    return ready;
}

}  // namespace zelmar::crypto
