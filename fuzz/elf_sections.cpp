// The launcher's reader of ELF sections, on any file: the executable, the
// module it carries, the module's copy beside it. A section found lies inside
// the file, whatever its offsets say (none wraps round past 2^64 to another
// place), and reads as those bytes; a file it cannot read is a clear error.
// The file is read from its start and, where it holds another ELF file
// further on (a carried one), from that one's start too.

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "app/launcher/elf_sections.h"
#include "base/unique_fd.h"
#include "fuzz_check.h"

using namespace zelmar;
using fuzz::require;

namespace {

constexpr std::string_view names[] = {".text", ".data", ".shstrtab", ".note.gnu.build-id", ".gnu_debuglink",
                                      ".zelmar_program", ".bss", ""};

void require_sound(int fd, std::string_view bytes, std::uint64_t start)
{
    for (std::string_view name : names) {
        const auto found = launcher::find_elf_section(fd, start, name);
        const auto read = launcher::read_elf_section(fd, start, name);
        if (!found) {
            require(!found.error().text.empty(), "a refusal says why");
            require(!read && read.error().text == found.error().text, "a section's read is refused alike");
            continue;
        }
        if (!*found) {
            require(read && !*read, "a section not found reads as none");
            continue;
        }
        const auto [offset, size] = **found;
        require(offset >= start && offset <= bytes.size() && size <= bytes.size() - offset,
                "a section found lies inside the file, after the start of the ELF file");
        require(read && *read && **read == bytes.substr(offset, size), "a section found reads as its bytes");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto bytes = fuzz::as_text(data, size);
    UniqueFd file(::memfd_create("elf_sections", MFD_CLOEXEC));
    require(static_cast<bool>(file), "a memory file for the input");
    for (std::size_t done = 0; done < bytes.size();) {
        const auto wrote = ::write(file.get(), bytes.data() + done, bytes.size() - done);
        require(wrote > 0, "the input is written whole");
        done += static_cast<std::size_t>(wrote);
    }
    require_sound(file.get(), bytes, 0);
    if (const auto carried = bytes.find("\x7f" "ELF", 1); carried != std::string_view::npos)
        require_sound(file.get(), bytes, carried);
    return 0;
}
