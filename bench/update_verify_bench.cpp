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
// The package is mapped, not read into a buffer: the program checks a package
// that is in its memory already, and the mapping puts the file's pages there
// without a copy.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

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
    void* mapped = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (mapped == MAP_FAILED) {
        std::perror("mmap");
        return 2;
    }
    const std::string_view package(static_cast<const char*>(mapped), size);

    const updates::ReleaseInfo release{.version = argv[4], .signature = base64::encode(*signature)};
    auto checked = updates::verify_package(package, release, base64::encode(*key), true);
    if (!checked) {
        std::fprintf(stderr, "%s\n", checked.error().text.c_str());
        return 1;
    }
    std::printf("verified %zu bytes\n", size);
    return 0;
}
