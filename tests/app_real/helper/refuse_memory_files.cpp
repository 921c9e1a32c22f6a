// Runs a program on a system that refuses it memory files, as an older kernel
// or a sandbox does:
//   refuse_memory_files memfd|seals|tmpfile PROGRAM [ARG...]
// memfd: memfd_create fails with ENOSYS, as where the call does not exist
// (the web engine then makes its shared memory elsewhere); seals: adding
// seals to a file (fcntl F_ADD_SEALS) fails with EPERM; tmpfile: as memfd,
// and a file without a name (open with O_TMPFILE) fails with EOPNOTSUPP, as
// on a file system that cannot make one. The refusal is a seccomp filter,
// which the program and every process it starts keep.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned this_arch = AUDIT_ARCH_AARCH64;
#else
#error "refuse_memory_files knows the system calls of x86-64 and arm64 only"
#endif

sock_filter statement(unsigned short code, unsigned value)
{
    return sock_filter{code, 0, 0, value};
}

sock_filter jump_if_equal(unsigned value, unsigned char if_equal, unsigned char otherwise)
{
    return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, if_equal, otherwise, value};
}

constexpr unsigned allow = SECCOMP_RET_ALLOW;
constexpr unsigned load_word = BPF_LD | BPF_W | BPF_ABS;

std::vector<sock_filter> filter_for(std::string_view what)
{
    std::vector<sock_filter> filter{
        statement(load_word, offsetof(seccomp_data, arch)),
        jump_if_equal(this_arch, 1, 0),
        statement(BPF_RET | BPF_K, allow),
        statement(load_word, offsetof(seccomp_data, nr)),
    };
    if (what == "memfd" || what == "tmpfile") {
        filter.push_back(jump_if_equal(__NR_memfd_create, 0, 1));
        filter.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
    }
    if (what == "tmpfile") {
        // The flags, openat's third argument: their low half likewise.
        // O_TMPFILE holds O_DIRECTORY, so both bits are looked at.
        filter.push_back(jump_if_equal(__NR_openat, 0, 4));
        filter.push_back(statement(load_word, offsetof(seccomp_data, args) + 2 * sizeof(__u64)));
        filter.push_back(statement(BPF_ALU | BPF_AND | BPF_K, __O_TMPFILE));
        filter.push_back(jump_if_equal(__O_TMPFILE, 0, 1));
        filter.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP));
    }
    if (what == "seals") {
        // The command, fcntl's second argument: its low half on a little-endian machine.
        filter.push_back(jump_if_equal(__NR_fcntl, 0, 3));
        filter.push_back(statement(load_word, offsetof(seccomp_data, args) + sizeof(__u64)));
        filter.push_back(jump_if_equal(F_ADD_SEALS, 0, 1));
        filter.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
    }
    filter.push_back(statement(BPF_RET | BPF_K, allow));
    return filter;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string_view what = argc > 1 ? argv[1] : "";
    if (argc < 3 || (what != "memfd" && what != "seals" && what != "tmpfile")) {
        std::fprintf(stderr, "usage: refuse_memory_files memfd|seals|tmpfile PROGRAM [ARG...]\n");
        return 2;
    }
    auto filter = filter_for(argv[1]);
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::fprintf(stderr, "refuse_memory_files: no seccomp filter: %s\n", std::strerror(errno));
        return 2;
    }
    ::execv(argv[2], argv + 2);
    std::fprintf(stderr, "refuse_memory_files: %s: %s\n", argv[2], std::strerror(errno));
    return 2;
}
