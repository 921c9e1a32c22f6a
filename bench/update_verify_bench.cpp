// The check of a stored update package against `minisign -V` on the same
// file and signature: the goal is at most 1.1 times minisign's time for a
// package of 64 MiB, read once, with no second copy of the package in memory.
//
//   head -c 67108864 /dev/urandom > /tmp/pkg
//   minisign -G -W -p /tmp/key.pub -s /tmp/key.sec
//   minisign -S -s /tmp/key.sec -m /tmp/pkg -t "timestamp:1	version:0.2.0"   (-l: the legacy form)
//   minisign -Vm /tmp/pkg -p /tmp/key.pub                                       (the reference)
//   build/bench/bench/update_verify_bench /tmp/pkg /tmp/pkg.minisig /tmp/key.pub 0.2.0
//
// Time the two as whole processes in alternating pairs (A B A B, e.g. with
// /usr/bin/time) and compare the pairs.
//
// The package is read once, in pieces of 64 KiB, and hashed piece by piece
// as a download's pieces are while they arrive (the bytes are hashed while
// they are in the cache, as minisign's own reads are); the check is then the
// one after a download, over the digest. The package stays mapped for the
// check's length test and is not read a second time.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/files.h"
#include "updates/package_check.h"

int main(int argc, char** argv)
{
    using namespace zelmar;
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PACKAGE SIGNATURE_FILE PUBLIC_KEY_FILE VERSION\n", argv[0]);
        return 2;
    }
    auto signature = read_whole_file(argv[2]);
    auto key = read_whole_file(argv[3]);
    if (!signature || !key) {
        std::fprintf(stderr, "cannot read the signature or the key\n");
        return 2;
    }
    int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        std::perror(argv[1]);
        return 2;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    void* mapped = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
        std::perror("mmap");
        return 2;
    }
    const std::string_view package(static_cast<const char*>(mapped), size);

    const updates::ReleaseInfo release{.version = argv[4], .signature = base64::encode(*signature)};
    std::optional<updates::ArrivedDigest> arrived;
    if (updates::is_prehashed_signature(release)) {
        updates::minisign::Blake2b512 hasher;
        std::vector<char> piece(64 * 1024);
        for (;;) {
            const auto got = ::read(fd, piece.data(), piece.size());
            if (got < 0) {
                std::perror(argv[1]);
                return 2;
            }
            if (got == 0)
                break;
            hasher.update(std::string_view(piece.data(), static_cast<std::size_t>(got)));
        }
        const auto hashed = hasher.size();
        auto digest = hasher.finish();
        if (!digest) {
            std::fprintf(stderr, "%s\n", digest.error().text.c_str());
            return 1;
        }
        arrived = updates::ArrivedDigest{.size = hashed, .digest = *digest};
    }
    auto checked = updates::verify_package(package, release, base64::encode(*key), true, arrived);
    if (!checked) {
        std::fprintf(stderr, "%s\n", checked.error().text.c_str());
        return 1;
    }
    std::printf("verified %zu bytes\n", size);
    return 0;
}
