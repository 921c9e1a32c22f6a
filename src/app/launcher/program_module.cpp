// The module's bytes lie in a section of the executable's file that no
// segment loads, so they are never mapped into this process: the kernel copies
// them from the file into the file the module is loaded from. (Read through
// memory, as a loaded section, they would stay resident in the executable's
// mapping beside the copy for as long as the program runs.)

#include "app/launcher/program_module.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/log.h"
#include "base/unique_fd.h"
#include "app/launcher/elf_sections.h"
#include "platform/folders.h"

// Kernels from 6.3 on can be set to refuse code in memory files that do not
// ask for it at their creation; older ones know no such flag.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace zelmar::launcher {

namespace {

constexpr std::string_view log_target = "zelmar_desktop::launcher";
constexpr char own_executable[] = "/proc/self/exe";
constexpr int load_mode = RTLD_LAZY | RTLD_LOCAL;

// Appends the range of `from` to `to`.
Status copy_range(int from, FileRange range, int to)
{
    auto offset = static_cast<off_t>(range.offset);
    auto left = range.size;
    while (left > 0) {
        ssize_t sent = ::sendfile(to, from, &offset, left);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0)
            return fail(errno_text(errno));
        if (sent == 0)
            return fail("the executable's file ends early");
        left -= static_cast<std::uint64_t>(sent);
    }
    return ok();
}

std::string load_error()
{
    const char* text = ::dlerror();
    return text ? text : "unknown error";
}

// A memory file with the module's bytes, sealed before anything maps it, so
// that nothing can change the code it runs. Errors: where the system refuses
// memory files, their seals, or code in them.
Result<UniqueFd> sealed_memory_file(int executable, FileRange module)
{
    int fd = ::memfd_create("zelmar-desktop", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
    if (fd < 0 && errno == EINVAL)
        fd = ::memfd_create("zelmar-desktop", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return fail(fmt::format("no memory file: {}", errno_text(errno)));
    UniqueFd file(fd);
    if (auto copied = copy_range(executable, module, file.get()); !copied)
        return fail(fmt::format("the memory file cannot be filled: {}", copied.error().text));
    if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return fail(fmt::format("the memory file cannot be sealed: {}", errno_text(errno)));
    // The loader's mapping of the code would fail the same way, with a less
    // telling error.
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* code = ::mmap(nullptr, page, PROT_READ | PROT_EXEC, MAP_PRIVATE, file.get(), 0);
    if (code == MAP_FAILED)
        return fail(fmt::format("the memory file cannot hold code: {}", errno_text(errno)));
    ::munmap(code, page);
    return file;
}

// Loads the module from the file that holds it, which stays open under its
// /proc name: the name the loader records, which tools outside the process
// can open too (where /proc/self would be their own). The loader maps the
// file through that name whether it has a name of its own or none.
Result<void*> load_from_file(UniqueFd file)
{
    const std::string path = fmt::format("/proc/{}/fd/{}", ::getpid(), file.get());
    void* handle = ::dlopen(path.c_str(), load_mode);
    if (!handle)
        return fail(load_error());
    static const UniqueFd kept = std::move(file);
    return handle;
}

// The prefix of the name that a private file has for a moment where its
// folder cannot make files without one.
constexpr std::string_view named_file_prefix = "zelmar-program.";

// Removes the private files that the folder holds under a name: a start
// killed in the moment between such a file's creation and the removal of its
// name left it, empty. No start uses a file by that name once it is made, so
// whatever regular file bears one is no one's (a link or folder is left).
void remove_named_files(const std::filesystem::path& folder)
{
    DIR* entries = ::opendir(folder.c_str());
    if (!entries)
        return;
    while (const dirent* entry = ::readdir(entries)) {
        struct stat status;
        if (std::string_view(entry->d_name).starts_with(named_file_prefix) &&
            ::fstatat(::dirfd(entries), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode))
            ::unlinkat(::dirfd(entries), entry->d_name, 0);
    }
    ::closedir(entries);
}

// A file for the module in the user's private temporary folder
// (XDG_RUNTIME_DIR, or a folder of the program's own with mode 0700, never a
// shared one), that has no name: made without one (O_TMPFILE), or, where the
// folder's file system cannot, with one that is removed at once, before a
// byte is written. So no start, killed at whatever moment, leaves a copy of
// the module behind: the file goes with the last descriptor or mapping of
// it. Mode 0500, so that once filled no one opens it for writing again.
Result<UniqueFd> nameless_file(const std::filesystem::path& folder)
{
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0500);
    if (fd >= 0)
        return UniqueFd(fd);
    // EISDIR: a kernel that knows no O_TMPFILE takes the folder itself.
    if (errno != EOPNOTSUPP && errno != EISDIR)
        return fail(fmt::format("{}: {}", folder.string(), errno_text(errno)));
    remove_named_files(folder);
    std::string path = (folder / named_file_prefix).string() + "XXXXXX";
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0)
        return fail(fmt::format("{}: {}", path, errno_text(errno)));
    UniqueFd file(fd);
    // Gone already is as good: another start's clean-up took the name.
    if ((::unlink(path.c_str()) != 0 && errno != ENOENT) || ::fchmod(file.get(), 0500) != 0)
        return fail(fmt::format("{}: {}", path, errno_text(errno)));
    return file;
}

// The module in a nameless private file (see above); the descriptor kept is
// one that only reads it.
Result<UniqueFd> private_file(int executable, FileRange module)
{
    const auto writable = TRY(nameless_file(platform::temp_folder()));
    TRY_STATUS(copy_range(executable, module, writable.get()));
    UniqueFd file(::open(fmt::format("/proc/self/fd/{}", writable.get()).c_str(), O_RDONLY | O_CLOEXEC));
    if (!file)
        return fail(fmt::format("the private file cannot be read: {}", errno_text(errno)));
    return file;
}

// The module as it was linked, with its symbols, lines and unwind tables:
// the file that the carried module's debug link names, beside the
// executable (in the build's folder), when it has the module's build id (a
// file of another build would give wrong names and lines).
std::optional<std::filesystem::path> linked_module_of(int executable, FileRange module)
{
    auto link = read_elf_section(executable, module.offset, ".gnu_debuglink");
    auto id = read_elf_section(executable, module.offset, ".note.gnu.build-id");
    if (!link || !*link || !id || !*id)
        return std::nullopt;
    std::error_code error;
    auto here = std::filesystem::read_symlink(own_executable, error);
    if (error)
        return std::nullopt;
    // The link is the file's name, ended by a NUL, then its checksum.
    auto file = here.parent_path() / std::string((*link)->c_str());
    // Only a regular file of that name, the build's own: a FIFO or a device
    // there would hold the start in open() or in the read for ever.
    UniqueFd linked(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    struct stat status;
    if (!linked || ::fstat(linked.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    auto its_id = read_elf_section(linked.get(), 0, ".note.gnu.build-id");
    if (!its_id || !*its_id || **its_id != **id)
        return std::nullopt;
    return file;
}

// Debuggers, the sanitizers' symbolizer and dladdr take a module's file from
// the loader's record of it, and look for its debug information from there:
// under the memory file's /proc name (or the private file's, which has no
// name) they find the carried module, stripped, in a folder with nothing
// beside it. So the record names the module as linked instead, the same code
// at the same addresses with its debug information. A debugger that ran the
// program from its start reads the new name at the next load of a library.
void name_after_linked_module(void* handle, const std::filesystem::path& linked_module)
{
    link_map* map = nullptr;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map)
        return;
    // The loader's own text is kept, not lost.
    [[maybe_unused]] static const char* const loaded_as = map->l_name;
    map->l_name = ::strdup(linked_module.c_str());
}

}  // namespace

Result<void*> load_program_module()
{
    UniqueFd executable(::open(own_executable, O_RDONLY | O_CLOEXEC));
    if (!executable)
        return fail(fmt::format("{} cannot be read (is /proc mounted?): {}", own_executable, errno_text(errno)));
    auto module = find_elf_section(executable.get(), 0, program_module_section);
    if (!module)
        return fail(fmt::format("{}: {}", own_executable, module.error().text));
    if (!*module)
        return fail("the executable carries no program module");
    auto file = sealed_memory_file(executable.get(), **module);
    if (!file) {
        log::warn(log_target, "the program is loaded through a private file: {}", file.error().text);
        file = private_file(executable.get(), **module);
    }
    if (!file)
        return std::unexpected(std::move(file).error());
    auto handle = load_from_file(std::move(*file));
    if (handle) {
        if (auto linked_module = linked_module_of(executable.get(), **module))
            name_after_linked_module(*handle, *linked_module);
    }
    return handle;
}

}  // namespace zelmar::launcher
