/*
 * Tests find_elf_section, read_elf_section and read_file_range. These locate and read named
 * sections of an ELF image that starts at a given offset inside a file. The real cases use this
 * test's own executable, both directly and copied behind 1024 filler bytes. The broken and
 * overflowing cases write headers made here, including a SmallElf built from this program's header
 * so that its kind matches the build's. The helper shown reduces each search result to "found",
 * "none" or the error text, so each case compares one string.
 */
#include "app/launcher/elf_sections.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "fakes/temp_folder.h"

namespace zelmar::launcher {
namespace {

using testing::TempFolder;
using testing::write_file;

// Opens the file read-only with close-on-exec; the UniqueFd it returns owns the descriptor.
UniqueFd open_file(const std::filesystem::path& path)
{
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// The first bytes of this test's own program: its ELF header.
ElfW(Ehdr) own_header()
{
    // The header is zeroed first, so a short read leaves zeros rather than stray bytes; the EXPECT
    // then flags the short read.
    ElfW(Ehdr) header{};
    auto own = open_file("/proc/self/exe");
    EXPECT_EQ(::pread(own.get(), &header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
    return header;
}

std::string bytes_of(const ElfW(Ehdr) & header)
{
    // Gives the header's bytes in memory order. That is also the file's order, because the header
    // came from this build's own executable.
    return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

// An error maps to its text and a success to "found" or "none", so each table row holds one
// expected string.
std::string shown(const Result<std::optional<FileRange>>& found)
{
    if (!found)
        return found.error().text;
    return *found ? "found" : "none";
}

// A small ELF file of this machine's kind, made here: its header, the
// section names, one section of bytes (.data), then the section table
// (none, .shstrtab, .data).
struct SmallElf {
    ElfW(Ehdr) header{};
    ElfW(Shdr) sections[3]{};
    // The length 18 also takes in the literal's own terminating NUL, so the embedded NULs survive.
    // Index 0 is the empty name, ".shstrtab" starts at 1 and ".data" at 11, which matches the
    // sh_name values below.
    std::string names = std::string("\0.shstrtab\0.data\0", 18);
    std::string data = "sixteen bytes..!";

    SmallElf()
    {
        // Starting from this program's header keeps its identification bytes, machine and section
        // entry size, so only the section fields need setting.
        header = own_header();
        header.e_shnum = 3;
        header.e_shstrndx = 1;
        // The table sits right after the header, the names and the data. With a 64-byte header
        // that is 64 + 18 + 16 = 98.
        header.e_shoff = sizeof header + names.size() + data.size();
        // Section 0 stays all zeros as the null entry; section 1 holds the names and section 2 the
        // data.
        sections[1] = {.sh_name = 1, .sh_type = SHT_STRTAB, .sh_offset = sizeof header, .sh_size = names.size()};
        sections[2] = {.sh_name = 11,
                       .sh_type = SHT_PROGBITS,
                       .sh_offset = sizeof header + names.size(),
                       .sh_size = data.size()};
    }

    std::string bytes() const
    {
        // Lays out the bytes in the order that the offsets set in the constructor assume.
        return bytes_of(header) + names + data +
               std::string(reinterpret_cast<const char*>(sections), sizeof sections);
    }
};

TEST(ElfSections, FindsTheSectionsOfAFileAndOfOneCarriedInsideIt)
{
    // This test's own program, and the same bytes behind a kilobyte of others.
    TempFolder folder;
    auto plain = open_file("/proc/self/exe");
    struct stat status;
    ASSERT_EQ(::fstat(plain.get(), &status), 0);
    // The carried copy starts as 1024 filler bytes; the program is appended after them.
    write_file(folder / "carried", std::string(1024, 'x'));
    {
        UniqueFd out(::open((folder / "carried").c_str(), O_WRONLY | O_CLOEXEC));
        // lseek returning 1024 confirms that the copy is written right after the filler.
        ASSERT_EQ(::lseek(out.get(), 0, SEEK_END), 1024);
        off_t offset = 0;
        // sendfile may copy less than asked and advances offset itself, so the loop repeats until
        // the whole file is sent or a call returns 0 or -1.
        for (ssize_t sent = 1; sent > 0 && offset < status.st_size;)
            sent = ::sendfile(out.get(), plain.get(), &offset, static_cast<std::size_t>(status.st_size - offset));
        // offset reaches st_size only after a complete copy.
        ASSERT_EQ(offset, status.st_size);
    }
    auto carried = open_file(folder / "carried");

    struct Case {
        std::string_view name, want;
    };
    // Each name must give the same answer in the plain file read from 0 and in the carried copy
    // read from 1024. Section offsets count from the ELF start, not the file start.
    const Case cases[] = {
        {".text", "found"},
        {".note.gnu.build-id", "found"},
        // Zeros made at load time hold no bytes of the file.
        {".bss", "none"},
        {".no-such-section", "none"},
        {"", "none"},
    };
    for (auto [name, want] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(shown(find_elf_section(plain.get(), 0, name)), want);
        EXPECT_EQ(shown(find_elf_section(carried.get(), 1024, name)), want);
    }
    // The build-id note holds bytes in the file, so both reads give a value, and those values must
    // be equal.
    auto id = read_elf_section(plain.get(), 0, ".note.gnu.build-id");
    auto carried_id = read_elf_section(carried.get(), 1024, ".note.gnu.build-id");
    // id is a result holding an optional, so the result and its optional are both checked before
    // they are compared.
    ASSERT_TRUE(id && *id && carried_id);
    EXPECT_EQ(*carried_id, *id);
    auto range = find_elf_section(carried.get(), 1024, ".note.gnu.build-id");
    // The range is unwrapped twice, first the result and then the optional. Reading it straight
    // from the file must give the section's bytes, which shows the range already includes the
    // 1024-byte start.
    EXPECT_EQ(read_file_range(carried.get(), **range), **id) << "the offsets are the file's";
}

TEST(ElfSections, ABrokenFileIsAClearError)
{
    TempFolder folder;
    // Each broken variant changes one field of a valid header, so its error comes from that field
    // alone.
    const auto header = own_header();
    auto far_table = header;
    // A table at 4096 lies beyond a file that holds only the header.
    far_table.e_shoff = 4096;
    auto no_names = header;
    no_names.e_shstrndx = SHN_UNDEF;
    auto other_kind = header;
    // Only the class byte changes, so this error must come from checking the identification bytes
    // against the build's kind.
    other_kind.e_ident[EI_CLASS] = ELFCLASS32;

    struct Case {
        std::string_view what;
        std::string bytes;
        std::string_view want;
    };
    // Too few bytes give "the file ends early" before the magic is checked. The 200 bytes of text
    // are long enough to read and then fail that check.
    const Case cases[] = {
        {"empty", "", "the file ends early"},
        {"text", std::string(200, 'a'), "not an ELF file of this machine"},
        {"a header cut short", bytes_of(header).substr(0, 20), "the file ends early"},
        {"another machine's kind", bytes_of(other_kind), "not an ELF file of this machine"},
        {"a section table past the end", bytes_of(far_table), "the file ends inside its section table"},
        {"no section names", bytes_of(no_names), "the ELF file has no section names"},
    };
    for (const auto& [what, bytes, want] : cases) {
        SCOPED_TRACE(what);
        write_file(folder / "file", bytes);
        auto file = open_file(folder / "file");
        EXPECT_EQ(shown(find_elf_section(file.get(), 0, ".text")), want);
    }

    // A five-byte file: from 2, a length of 10 would end at 12, past its end.
    write_file(folder / "file", "short");
    auto file = open_file(folder / "file");
    auto past_end = read_file_range(file.get(), {2, 10});
    ASSERT_FALSE(past_end);
    EXPECT_EQ(past_end.error().text, "the file ends early");
}

// Every offset and size in the file is checked against the file's length,
// without overflow, before anything is read or returned: an offset that
// wraps past 2^64 would read another place of the file.
TEST(ElfSections, OffsetsPastTheEndOrWrappingRoundAreRefused)
{
    // The SmallElf is carried behind 1024 filler bytes, so offsets counted from its start can be
    // made to wrap to earlier bytes of the file.
    constexpr std::uint64_t carried_at = 1024;
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::string_view what;
        std::function<void(SmallElf&)> change;
        std::string_view want;
    };
    const Case cases[] = {
        {"as made", [](SmallElf&) {}, "found"},
        {"a section of zeros may lie anywhere", [](SmallElf& elf) {
             // A SHT_NOBITS section holds no file bytes, so its offset at the very top is never
             // checked, and the search answers "none".
             elf.sections[2].sh_type = SHT_NOBITS;
             elf.sections[2].sh_offset = top;
         }, "none"},
        {"a section past the end", [](SmallElf& elf) { elf.sections[2].sh_offset += 4096; },
         "section 2 lies past the end of the file"},
        {"a section that runs past the end", [](SmallElf& elf) {
             // One byte more than remains from the section's start to the image's end.
             elf.sections[2].sh_size = elf.bytes().size() - elf.sections[2].sh_offset + 1;
         }, "section 2 lies past the end of the file"},
        {"a section of another name past the end", [](SmallElf& elf) {
             // The null entry becomes a section of bytes far out. Sections other than the one
             // sought are checked too, so the error names section 0.
             elf.sections[0].sh_type = SHT_PROGBITS;
             elf.sections[0].sh_offset = 1u << 20;
         }, "section 0 lies past the end of the file"},
        // From the carried file's start, the offset wraps round to its names.
        {"a section that wraps to another place", [](SmallElf& elf) {
             // 1024 plus this offset is top + 1 + the names' offset, which wraps to the names'
             // offset itself, near the start of the file.
             elf.sections[2].sh_offset = top - carried_at + 1 + elf.sections[1].sh_offset;
         }, "section 2 lies past the end of the file"},
        {"a section whose size wraps", [](SmallElf& elf) { elf.sections[2].sh_size = top; },
         "section 2 lies past the end of the file"},
        {"names past the end", [](SmallElf& elf) { elf.sections[1].sh_size = 1u << 30; },
         "section 1 lies past the end of the file"},
        {"names that wrap", [](SmallElf& elf) { elf.sections[1].sh_offset = top - carried_at + 1; },
         "section 1 lies past the end of the file"},
        {"names that are zeros", [](SmallElf& elf) { elf.sections[1].sh_type = SHT_NOBITS; },
         "the ELF file has no section names"},
        {"a table that runs past the end", [](SmallElf& elf) { elf.header.e_shoff += 1; },
         "the file ends inside its section table"},
        {"a table that wraps to the header", [](SmallElf& elf) { elf.header.e_shoff = top - carried_at + 1; },
         "the file ends inside its section table"},
    };
    TempFolder folder;
    for (const auto& [what, change, want] : cases) {
        SCOPED_TRACE(what);
        SmallElf elf;
        change(elf);
        write_file(folder / "carried", std::string(carried_at, 'x') + elf.bytes());
        auto file = open_file(folder / "carried");
        EXPECT_EQ(shown(find_elf_section(file.get(), carried_at, ".data")), want);
        // read_elf_section must agree with the search: the data's bytes on "found", and the same
        // error text on any error. "none" cases are not checked for the read.
        auto bytes = read_elf_section(file.get(), carried_at, ".data");
        if (want == "found")
            EXPECT_EQ(bytes.value(), std::optional<std::string>(elf.data));
        else if (want != "none")
            EXPECT_EQ(bytes ? "read" : bytes.error().text, want);
    }

    // A start past the end, or one from which the header wraps.
    write_file(folder / "file", SmallElf().bytes());
    auto file = open_file(folder / "file");
    // 2^40 is far past the end of the file; from top - 8, reading a header wraps past 2^64.
    for (std::uint64_t start : {std::uint64_t{1} << 40, top - 8})
        EXPECT_EQ(shown(find_elf_section(file.get(), start, ".data")), "the file ends early");
    // top - 8 plus 16 wraps to 7, which lies inside the file, and the range is refused all the
    // same.
    EXPECT_EQ(read_file_range(file.get(), {top - 8, 16}).error().text, "the file ends early");
}

}  // namespace
}  // namespace zelmar::launcher
