#include "app/launcher/elf_sections.h"

#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/unique_fd.h"

namespace zelmar::launcher {

namespace {

// The ELF types of this machine (64-bit on x86-64 and arm64).
using Header = ElfW(Ehdr);
using SectionHeader = ElfW(Shdr);

// Reads the range into `out`, which is as long as the range.
Status read_into(int fd, std::uint64_t offset, void* out, std::size_t size)
{
    auto* bytes = static_cast<char*>(out);
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(errno_text(errno));
        if (got == 0)
            return fail("the file ends early");
        done += static_cast<std::size_t>(got);
    }
    return ok();
}

Result<std::uint64_t> file_length(int fd)
{
    struct stat status;
    if (::fstat(fd, &status) != 0)
        return fail(errno_text(errno));
    return static_cast<std::uint64_t>(status.st_size);
}

// Whether the `size` bytes at `offset` from `start` lie inside a file of
// `length` bytes, the sums made without overflow.
bool lies_within(std::uint64_t start, std::uint64_t offset, std::uint64_t size, std::uint64_t length)
{
    std::uint64_t begin = 0, end = 0;
    return !__builtin_add_overflow(start, offset, &begin) && !__builtin_add_overflow(begin, size, &end) &&
           end <= length;
}

bool is_native_elf(const Header& header)
{
    return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == (__ELF_NATIVE_CLASS == 64 ? ELFCLASS64 : ELFCLASS32) &&
           header.e_ident[EI_DATA] == (std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB) &&
           header.e_shentsize == sizeof(SectionHeader);
}

}  // namespace

Result<std::string> read_file_range(int fd, FileRange range)
{
    // A range past the file's end is refused before its bytes are made room for.
    const auto length = TRY(file_length(fd));
    if (!lies_within(range.offset, 0, range.size, length))
        return fail("the file ends early");
    std::string bytes(range.size, '\0');
    TRY_STATUS(read_into(fd, range.offset, bytes.data(), bytes.size()));
    return bytes;
}

Result<std::optional<FileRange>> find_elf_section(int fd, std::uint64_t start, std::string_view name)
{
    const auto length = TRY(file_length(fd));
    if (!lies_within(start, 0, sizeof(Header), length))
        return fail("the file ends early");
    Header header;
    TRY_STATUS(read_into(fd, start, &header, sizeof header));
    if (!is_native_elf(header))
        return fail("not an ELF file of this machine");
    // A file with more sections than the header can count keeps the count
    // elsewhere; none of ours has that many.
    if (header.e_shnum == 0 || header.e_shstrndx == SHN_UNDEF || header.e_shstrndx >= header.e_shnum)
        return fail("the ELF file has no section names");
    // Every offset is the ELF file's own, from `start`; each one is checked
    // against the file's length before it is read, so that none wraps round
    // to another place of the file or lies past its end.
    std::vector<SectionHeader> sections(header.e_shnum);
    const std::uint64_t table_size = sections.size() * sizeof(SectionHeader);
    if (!lies_within(start, header.e_shoff, table_size, length))
        return fail("the file ends inside its section table");
    TRY_STATUS(read_into(fd, start + header.e_shoff, sections.data(), table_size));
    for (std::size_t index = 0; index < sections.size(); ++index) {
        const auto& section = sections[index];
        if (section.sh_type != SHT_NULL && section.sh_type != SHT_NOBITS &&
            !lies_within(start, section.sh_offset, section.sh_size, length))
            return fail(fmt::format("section {} lies past the end of the file", index));
    }
    const auto& names_section = sections[header.e_shstrndx];
    if (names_section.sh_type == SHT_NULL || names_section.sh_type == SHT_NOBITS)
        return fail("the ELF file has no section names");
    auto names = TRY(read_file_range(fd, {start + names_section.sh_offset, names_section.sh_size}));
    for (const auto& section : sections) {
        if (section.sh_type == SHT_NULL || section.sh_name >= names.size())
            continue;
        // Each name ends with a NUL, the last one at the end of the table
        // (or at the end of the string, which holds one past its bytes).
        std::string_view found(names.c_str() + section.sh_name);
        if (found != name)
            continue;
        if (section.sh_type == SHT_NOBITS)
            return std::nullopt;
        return FileRange{start + section.sh_offset, section.sh_size};
    }
    return std::nullopt;
}

Result<std::optional<std::string>> read_elf_section(int fd, std::uint64_t start, std::string_view name)
{
    auto range = TRY(find_elf_section(fd, start, name));
    if (!range)
        return std::nullopt;
    return TRY(read_file_range(fd, *range));
}

}  // namespace zelmar::launcher
