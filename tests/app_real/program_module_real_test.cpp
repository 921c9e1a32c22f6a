// The program module that the executable carries: without its debug
// information, which the module as linked keeps beside the executable, where
// the tools find it; copied into the file it is loaded from without being
// mapped from the executable; and loaded through a private file without a
// name where the system refuses memory files or their seals, so that a start
// killed at any moment leaves no copy behind.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app_real/site_reports.h"
#include "base/unique_fd.h"
#include "app/launcher/elf_sections.h"
#include "app/launcher/program_module.h"
#include "fakes/temp_folder.h"
#include "support/http_server.h"
#include "support/program.h"

namespace zelmar::testing {
namespace {

using launcher::find_elf_section;
using launcher::read_elf_section;

const std::filesystem::path executable = ZELMAR_DESKTOP_EXECUTABLE;

// The module's place in the executable's file.
launcher::FileRange carried_module()
{
    UniqueFd file(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
    auto found = find_elf_section(file.get(), 0, launcher::program_module_section);
    if (!found || !*found)
        return {};
    return **found;
}

// A section's bytes; none when it is missing or cannot be read.
std::optional<std::string> section_bytes(int fd, std::uint64_t start, const char* name)
{
    auto bytes = read_elf_section(fd, start, name);
    return bytes ? *bytes : std::nullopt;
}

struct Mapping {
    std::uint64_t length = 0;
    std::uint64_t offset = 0;
    std::string permissions;
    std::string path;
};

std::vector<Mapping> mappings(pid_t pid)
{
    std::vector<Mapping> out;
    std::ifstream maps(fmt::format("/proc/{}/maps", pid));
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, offset, device, inode;
        Mapping mapping;
        fields >> range >> mapping.permissions >> offset >> device >> inode;
        std::getline(fields >> std::ws, mapping.path);
        auto dash = range.find('-');
        mapping.length = std::stoull(range.substr(dash + 1), nullptr, 16) - std::stoull(range.substr(0, dash), nullptr, 16);
        mapping.offset = std::stoull(offset, nullptr, 16);
        out.push_back(mapping);
    }
    return out;
}

TEST(ProgramModule, IsCarriedStrippedAndNamesTheModuleAsLinkedBesideTheExecutable)
{
    UniqueFd file(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file) << executable;
    auto module = find_elf_section(file.get(), 0, launcher::program_module_section);
    ASSERT_TRUE(module && *module) << (module ? "no module section" : module.error().text);
    const auto start = (*module)->offset;
    for (const char* section : {".debug_info", ".debug_line", ".symtab"}) {
        auto found = find_elf_section(file.get(), start, section);
        ASSERT_TRUE(found) << found.error().text;
        EXPECT_FALSE(*found) << "the module carries " << section;
    }

    auto link = read_elf_section(file.get(), start, ".gnu_debuglink");
    ASSERT_TRUE(link && *link) << "the module has no debug link";
    const auto linked_path = executable.parent_path() / std::string((*link)->c_str());
    UniqueFd linked(::open(linked_path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(linked) << linked_path << " is not beside the executable";
    auto module_id = section_bytes(file.get(), start, ".note.gnu.build-id");
    ASSERT_TRUE(module_id) << "the module has no build id";
    EXPECT_EQ(section_bytes(linked.get(), 0, ".note.gnu.build-id"), module_id) << linked_path << " is of another build";
    // What a debugger needs of it: the symbols, and the unwind tables, which
    // a file of debug information alone would leave out.
    for (const char* section : {".symtab", ".eh_frame"}) {
        auto found = find_elf_section(linked.get(), 0, section);
        EXPECT_TRUE(found && *found) << linked_path << " has no " << section;
    }

    // As much debug information as the build made: the executable's own
    // debug file (beside it, under its own link) holds lines when the
    // module's must; the executable itself none.
    auto own_link = read_elf_section(file.get(), 0, ".gnu_debuglink");
    ASSERT_TRUE(own_link && *own_link) << "the executable has no debug link";
    const auto own_debug_path = executable.parent_path() / std::string((*own_link)->c_str());
    UniqueFd own_debug(::open(own_debug_path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(own_debug) << own_debug_path << " is not beside the executable";
    auto own_lines = find_elf_section(own_debug.get(), 0, ".debug_line");
    auto module_lines = find_elf_section(linked.get(), 0, ".debug_line");
    ASSERT_TRUE(own_lines && module_lines);
    EXPECT_EQ(own_lines->has_value(), module_lines->has_value());
    EXPECT_FALSE(find_elf_section(file.get(), 0, ".debug_line").value()) << "the executable carries its debug lines";
}

// What refuse_memory_files refuses the program ("" nothing), and the
// reason the launcher then logs.
struct Refusal {
    std::string refused;
    std::string reason;
};
const Refusal refusals[] = {
    {"", ""},
    {"memfd", "no memory file: Function not implemented"},
    {"seals", "the memory file cannot be sealed: Operation not permitted"},
    // Nor a file without a name: the private file has one for a moment.
    {"tmpfile", "no memory file: Function not implemented"},
};

// What a start left in the runtime folder beside the instance claim's socket
// and lock file (which hold no bytes): a copy of the module, or the name of
// one.
std::vector<std::string> left_in(const std::filesystem::path& run)
{
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(run)) {
        const auto name = entry.path().filename().string();
        if (name.starts_with("zelmar-program.") || (entry.is_regular_file() && entry.file_size() > 0))
            left.push_back(name);
    }
    return left;
}

// The program on a site of its own whose page reports once loaded, started
// with the system refusing it what `refusal` names.
class ReportingStart {
public:
    explicit ReportingStart(const Refusal& refusal, const std::filesystem::path& program = executable)
    {
        m_site.route("GET", "/", HttpResponse::html(R"HTML(<!doctype html><meta charset="utf-8"><title>Agenda</title>
<script>fetch("/report", { method: "POST", body: JSON.stringify({ desktop: typeof window.zelmarDesktop }) });</script>)HTML"));
        m_site.route("POST", "/report", HttpResponse::text("ok"));
        std::map<std::string, std::optional<std::string>> env{{"ZELMAR_SITE_URL", m_site.url("/")}};
        if (refusal.refused.empty())
            m_program = std::make_unique<Program>(m_home, program, std::vector<std::string>{}, env);
        else
            m_program = std::make_unique<Program>(m_home, REFUSE_MEMORY_FILES,
                                                  std::vector<std::string>{refusal.refused, program.string()}, env);
    }

    // Whether the site's page loaded with the bridge; what went wrong otherwise.
    ::testing::AssertionResult loaded()
    {
        if (report(m_site, *m_program) == nlohmann::json{{"desktop", "object"}})
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << m_program->error_output() << read_file(m_home.log_file());
    }

    const ProgramHome& home() const { return m_home; }
    Program& program() { return *m_program; }

private:
    ProgramHome m_home;
    HttpServer m_site;
    std::unique_ptr<Program> m_program;
};

TEST(ProgramModuleLoad, TheProgramRunsFromAMemoryFileOrElseFromAPrivateFileWithoutAName)
{
    const auto module = carried_module();
    ASSERT_GT(module.size, 0u);
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.refused);
        ReportingStart start(refusal);
        ASSERT_TRUE(start.loaded());

        auto log = read_file(start.home().log_file());
        const std::string warning = "WARN  the program is loaded through a private file: ";
        if (refusal.refused.empty())
            EXPECT_EQ(log.find(warning), std::string::npos) << log;
        else
            EXPECT_NE(log.find(warning + refusal.reason + "\n"), std::string::npos) << log;

        const auto run = start.home().path() / "run";
        EXPECT_EQ(left_in(run), std::vector<std::string>{}) << "left after the load";

        // The module's code comes from the file it was loaded from; of the
        // executable no more than the page where the module's bytes begin is mapped.
        bool module_code = false;
        const auto executable_file = std::filesystem::canonical(executable).string();
        for (const auto& mapping : mappings(start.program().pid())) {
            if (mapping.path == executable_file) {
                EXPECT_LE(mapping.offset + mapping.length, (module.offset + page - 1) / page * page)
                    << "the executable's mapping reaches into the module";
            }
            if (mapping.permissions.find('x') == std::string::npos)
                continue;
            if (refusal.refused.empty())
                module_code |= mapping.path == "/memfd:zelmar-desktop (deleted)";
            else
                module_code |= mapping.path.starts_with(run.string() + "/") && mapping.path.ends_with(" (deleted)");
        }
        EXPECT_TRUE(module_code) << read_file(fmt::format("/proc/{}/maps", start.program().pid()));
    }
}

// Killed at any point of its load through a private file, a start leaves no
// copy of the module behind: the file has no name from its creation on. Where
// the folder cannot make such a file, the name it has for a moment is removed
// by the next start that loads the module that way.
TEST(ProgramModuleLoad, AStartKilledWhileItLoadsThroughAPrivateFileLeavesNoCopy)
{
    const std::string named = "zelmar-program.";
    struct Case {
        std::string refused;
        std::string point;  // as kill_at names it
        std::vector<std::string> left;
    };
    const Case cases[] = {
        // The nameless file made in the runtime folder (the point names it below).
        {"memfd", "tmpfile", {}},
        {"memfd", "sendfile", {}},
        // The descriptor that only reads it (the loader's own open follows).
        {"memfd", "open:/proc/self/fd/", {}},
        // The module is mapped and its libraries are being loaded.
        {"memfd", "open:libgtk-3.so", {}},
        {"memfd", "open:libwebkit2gtk-4.1.so", {}},
        {"seals", "open:libgtk-3.so", {}},
        {"tmpfile", "open:" + named, {named}},
        {"tmpfile", "sendfile", {}},
        {"tmpfile", "open:libgtk-3.so", {}},
    };
    for (const auto& [refused, point, left] : cases) {
        SCOPED_TRACE(refused + " " + point);
        ProgramHome home;
        const auto run = home.path() / "run";
        const auto at = point == "tmpfile" ? "tmpfile:" + run.string() : point;
        Program killed(home, KILL_AT, {at, REFUSE_MEMORY_FILES, refused, executable.string()},
                       {{"ZELMAR_SITE_URL", "http://127.0.0.1:9/"}});
        ASSERT_EQ(killed.wait_exit(120s), 0) << killed.error_output();
        auto found = left_in(run);
        for (auto& name : found)
            name = name.substr(0, std::min(name.size(), named.size()));
        EXPECT_EQ(found, left) << killed.error_output();
        if (left.empty())
            continue;
        // The next start on the same road takes that name away.
        HttpServer site;
        site.route("GET", "/", HttpResponse::html("<!doctype html><title>Agenda</title>"));
        Program next(home, REFUSE_MEMORY_FILES, {refused, executable.string()}, {{"ZELMAR_SITE_URL", site.url("/")}});
        ASSERT_TRUE(site.wait_for("/", 1, 120s)) << next.error_output();
        EXPECT_EQ(left_in(run), std::vector<std::string>{});
    }
}

// A FIFO (or any other file that is not a regular one) where the module as
// linked or the executable's debug information would lie beside the
// executable does not hold the start: the launcher opens such a file without
// waiting, and only reads a regular one.
TEST(ProgramModuleLoad, AFifoInPlaceOfTheFilesBesideTheExecutableDoesNotHoldTheStart)
{
    UniqueFd file(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
    auto link = read_elf_section(file.get(), carried_module().offset, ".gnu_debuglink");
    ASSERT_TRUE(link && *link);
    const std::string linked_module = (*link)->c_str();
    for (const std::string& beside : {linked_module, executable.filename().string() + ".debug"}) {
        SCOPED_TRACE(beside);
        TempFolder elsewhere;
        std::filesystem::copy_file(executable, elsewhere / "zelmar-desktop");
        ASSERT_EQ(::mkfifo((elsewhere / beside).c_str(), 0600), 0);
        for (const auto& refusal : {refusals[0], refusals[1]}) {
            SCOPED_TRACE(refusal.refused);
            ReportingStart start(refusal, elsewhere / "zelmar-desktop");
            ASSERT_TRUE(start.loaded());
        }
    }
}

#if defined(__SANITIZE_ADDRESS__)
// A sanitizer's report reads the module's symbols and lines from the module
// as linked, whichever way it was loaded; a module of another build beside a
// copy of the executable is not taken for it. The main thread, stopped by a
// signal, is inside the module's entry.
TEST(ProgramModuleLoad, ASanitizerReportNamesTheModulesFunctionsAndLines)
{
    TempFolder elsewhere;
    std::filesystem::copy_file(executable, elsewhere / "zelmar-desktop");
    std::filesystem::copy_file(REFUSE_MEMORY_FILES, elsewhere / "libzelmar_program.so");

    struct Case {
        std::string what;
        Refusal refusal;
        std::filesystem::path program;
        bool lines;
    };
    const Case cases[] = {
        {"from its memory file", refusals[0], executable, true},
        {"from a private file", refusals[1], executable, true},
        {"beside another build's module", refusals[0], elsewhere / "zelmar-desktop", false},
    };
    for (const auto& [what, refusal, program, lines] : cases) {
        SCOPED_TRACE(what);
        ReportingStart start(refusal, program);
        ASSERT_TRUE(start.loaded());
        const pid_t pid = start.program().pid();
        ASSERT_EQ(::syscall(SYS_tgkill, pid, pid, SIGSEGV), 0);
        ASSERT_TRUE(start.program().wait_exit(60s));
        auto output = start.program().error_output();
        bool named = false, with_lines = false;
        std::istringstream report(output);
        for (std::string line; std::getline(report, line);) {
            if (line.find(" in zelmar_program_main ") == std::string::npos)
                continue;
            named = true;
            with_lines |= line.find("/src/app/main.cpp:") != std::string::npos;
        }
        EXPECT_TRUE(named) << output;
        EXPECT_EQ(with_lines, lines) << output;
        EXPECT_EQ(output.find((elsewhere / "libzelmar_program.so").string()), std::string::npos) << output;
    }
}
#endif

}  // namespace
}  // namespace zelmar::testing
