#include "app/launcher/elf_sections.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "fakes/temp_folder.h"

namespace zelmar::launcher {
namespace {

using testing::TempFolder;
using testing::write_file;

UniqueFd open_file(const std::filesystem::path& path)
{
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// The first bytes of this test's own program: its ELF header.
ElfW(Ehdr) own_header()
{
    ElfW(Ehdr) header{};
    auto own = open_file("/proc/self/exe");
    EXPECT_EQ(::pread(own.get(), &header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
    return header;
}

std::string bytes_of(const ElfW(Ehdr) & header)
{
    return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

std::string shown(const Result<std::optional<FileRange>>& found)
{
    if (!found)
        return found.error().text;
    return *found ? "found" : "none";
}

TEST(ElfSections, FindsTheSectionsOfAFileAndOfOneCarriedInsideIt)
{
    // This test's own program, and the same bytes behind a kilobyte of others.
    TempFolder folder;
    auto plain = open_file("/proc/self/exe");
    struct stat status;
    ASSERT_EQ(::fstat(plain.get(), &status), 0);
    write_file(folder / "carried", std::string(1024, 'x'));
    {
        UniqueFd out(::open((folder / "carried").c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_EQ(::lseek(out.get(), 0, SEEK_END), 1024);
        off_t offset = 0;
        for (ssize_t sent = 1; sent > 0 && offset < status.st_size;)
            sent = ::sendfile(out.get(), plain.get(), &offset, static_cast<std::size_t>(status.st_size - offset));
        ASSERT_EQ(offset, status.st_size);
    }
    auto carried = open_file(folder / "carried");

    struct Case {
        std::string_view name, want;
    };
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
    auto id = read_elf_section(plain.get(), 0, ".note.gnu.build-id");
    auto carried_id = read_elf_section(carried.get(), 1024, ".note.gnu.build-id");
    ASSERT_TRUE(id && *id && carried_id);
    EXPECT_EQ(*carried_id, *id);
    auto range = find_elf_section(carried.get(), 1024, ".note.gnu.build-id");
    EXPECT_EQ(read_file_range(carried.get(), **range), **id) << "the offsets are the file's";
}

TEST(ElfSections, ABrokenFileIsAClearError)
{
    TempFolder folder;
    const auto header = own_header();
    auto far_table = header;
    far_table.e_shoff = 4096;
    auto no_names = header;
    no_names.e_shstrndx = SHN_UNDEF;
    auto other_kind = header;
    other_kind.e_ident[EI_CLASS] = ELFCLASS32;

    struct Case {
        std::string_view what;
        std::string bytes;
        std::string_view want;
    };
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

    write_file(folder / "file", "short");
    auto file = open_file(folder / "file");
    auto past_end = read_file_range(file.get(), {2, 10});
    ASSERT_FALSE(past_end);
    EXPECT_EQ(past_end.error().text, "the file ends early");
}

}  // namespace
}  // namespace zelmar::launcher
