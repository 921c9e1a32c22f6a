#include "app/launcher/elf_sections.h"

#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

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
    struct stat status;
    if (::fstat(fd, &status) != 0)
        return fail(errno_text(errno));
    const auto length = static_cast<std::uint64_t>(status.st_size);
    if (range.offset > length || range.size > length - range.offset)
        return fail("the file ends early");
    std::string bytes(range.size, '\0');
    TRY_STATUS(read_into(fd, range.offset, bytes.data(), bytes.size()));
    return bytes;
}

Result<std::optional<FileRange>> find_elf_section(int fd, std::uint64_t start, std::string_view name)
{
    Header header;
    TRY_STATUS(read_into(fd, start, &header, sizeof header));
    if (!is_native_elf(header))
        return fail("not an ELF file of this machine");
    // A file with more sections than the header can count keeps the count
    // elsewhere; none of ours has that many.
    if (header.e_shnum == 0 || header.e_shstrndx == SHN_UNDEF || header.e_shstrndx >= header.e_shnum)
        return fail("the ELF file has no section names");
    std::vector<SectionHeader> sections(header.e_shnum);
    if (!read_into(fd, start + header.e_shoff, sections.data(), sections.size() * sizeof(SectionHeader)))
        return fail("the file ends inside its section table");
    const auto& names_section = sections[header.e_shstrndx];
    auto names = read_file_range(fd, {start + names_section.sh_offset, names_section.sh_size});
    if (!names)
        return fail("the file ends inside its section names");
    for (const auto& section : sections) {
        if (section.sh_type == SHT_NULL || section.sh_name >= names->size())
            continue;
        // Each name ends with a NUL, the last one at the end of the table.
        std::string_view found(names->c_str() + section.sh_name);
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
