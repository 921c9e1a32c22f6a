#pragma once

// libgcrypt, the cryptography library of the program's digests, cipher and
// signature checks. The process maps it in any case (WebKitGTK and libsecret
// link it), so it costs no memory of its own.

namespace zelmar::crypto {

// Whether libgcrypt may be used, readying it on the first call, once, from
// whichever thread comes first. False when the library the process loaded is
// older than the one the program was built against: none of it is to be
// called then, and each use fails as it would on a broken library.
bool library_ready();

}  // namespace zelmar::crypto
