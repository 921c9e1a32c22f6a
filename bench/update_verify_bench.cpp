// The check of a stored update package against `minisign -V` on the same
// file and signature: the goal is at most 1.1 times minisign's time for a
// package of 64 MiB.
//
//   head -c 67108864 /dev/urandom > /tmp/pkg
//   minisign -G -W -p /tmp/key.pub -s /tmp/key.sec
//   minisign -S -s /tmp/key.sec -m /tmp/pkg -t "timestamp:1	version:0.2.0"   (-l: the legacy form)
//   minisign -Vm /tmp/pkg -p /tmp/key.pub                                       (the reference)
//   build/bench/bench/update_verify_bench /tmp/pkg /tmp/pkg.minisig /tmp/key.pub 0.2.0 [--in-memory]
//
// Time the two as whole processes in alternating pairs (A B A B, e.g. with
// /usr/bin/time) and compare the pairs.
//
// By default the package is read the way a download takes it in: piece by
// piece into the program's copy, each piece hashed as it comes, then the
// signatures checked against that digest. With --in-memory the package is
// mapped, as one the program holds already, and checked over its bytes in
// one pass, as before an install; the mapping puts the file's pages there
// without a copy.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/base64.h"
#include "base/files.h"
#include "updates/minisign.h"
#include "updates/package_check.h"

int main(int argc, char** argv)
{
    using namespace zelmar;
    const bool in_memory = argc == 6 && std::string_view(argv[5]) == "--in-memory";
    if (argc != 5 && !in_memory) {
        std::fprintf(stderr, "usage: %s PACKAGE SIGNATURE_FILE PUBLIC_KEY_FILE VERSION [--in-memory]\n", argv[0]);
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
    const updates::ReleaseInfo release{.version = argv[4], .signature = base64::encode(*signature)};
    Status checked = ok();
    if (in_memory) {
        void* mapped = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (mapped == MAP_FAILED) {
            std::perror("mmap");
            return 2;
        }
        const std::string_view package(static_cast<const char*>(mapped), size);
        checked = updates::verify_package(package, release, base64::encode(*key), true);
    } else {
        std::string package;
        package.reserve(size);
        updates::minisign::Blake2b512 hasher;
        char piece[64 * 1024];
        for (;;) {
            const auto got = ::read(fd, piece, sizeof piece);
            if (got < 0) {
                std::perror("read");
                return 2;
            }
            if (got == 0)
                break;
            package.append(piece, static_cast<std::size_t>(got));
            hasher.update(std::string_view(piece, static_cast<std::size_t>(got)));
        }
        const auto hashed = hasher.size();
        auto digest = hasher.finish();
        if (!digest) {
            std::fprintf(stderr, "%s\n", digest.error().text.c_str());
            return 1;
        }
        checked = updates::verify_package(package, release, base64::encode(*key), true,
                                          updates::ArrivedDigest{.size = hashed, .digest = *digest});
    }
    if (!checked) {
        std::fprintf(stderr, "%s\n", checked.error().text.c_str());
        return 1;
    }
    std::printf("verified %zu bytes\n", size);
    return 0;
}
