#pragma once

// The sections of an ELF file of this machine's kind, read through an open
// descriptor: the executable's own file, the program module that lies inside
// it, the module's debug file. Nothing is mapped: only the headers asked for
// and the bytes of the section wanted are read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelmar::launcher {

// A stretch of a file's bytes.
struct FileRange {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// Where the section `name` of the ELF file that starts at `start` in the
// file holds its bytes, in the file's own offsets; none when there is no
// such section or it holds no bytes in the file (a section of zeros made at
// load time, or one whose bytes a debug file leaves out). Every offset is
// checked against the file's length before it is read: the section table,
// the section names and every section that holds bytes lie inside the file,
// or the file is refused. Errors: the system's text, or what is wrong with
// the file ("not an ELF file of this machine", "the file ends inside its
// section table", "section 7 lies past the end of the file").
Result<std::optional<FileRange>> find_elf_section(int fd, std::uint64_t start, std::string_view name);

// The bytes of the range, read whole ("the file ends early" when it is
// shorter).
Result<std::string> read_file_range(int fd, FileRange range);

// The bytes of the section `name`, or none; the errors of the two above.
Result<std::optional<std::string>> read_elf_section(int fd, std::uint64_t start, std::string_view name);

}  // namespace zelmar::launcher
