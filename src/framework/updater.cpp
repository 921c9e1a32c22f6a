/*
 * Installs an update by replacing the running program's file and restarting it. setup registers an
 * ExecutableInstaller as the UpdateInstaller state, and the installer holds only a weak reference
 * to the application core. install checks that the package is a 64-bit little-endian ELF file for
 * this processor and writes it over the executable atomically with mode 0755. It then runs the
 * application's cleanup, starts the new file with this start's arguments and ends the process with
 * code 0. The executable path and the arguments come from the options or, when these are absent,
 * from the OS services.
 */
#include "framework/updater.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"

namespace zelmar::framework {

namespace {

constexpr std::string_view log_target = "zelmar_desktop::updater";

#if defined(__x86_64__)
constexpr std::uint16_t native_machine = 62;  // EM_X86_64
#elif defined(__aarch64__)
constexpr std::uint16_t native_machine = 183;  // EM_AARCH64
#else
#error "no ELF machine number for this processor"
#endif

class ExecutableInstaller final : public UpdateInstaller {
public:
    using ProcessStarter = decltype(platform::OsServices::start_process);

    ExecutableInstaller(std::weak_ptr<AppCore> core, std::optional<std::filesystem::path> executable,
                        std::vector<std::string> argv, ProcessStarter start_process,
                        std::function<void(int)> end_process)
        : m_core(std::move(core)),
          m_executable(std::move(executable)),
          m_argv(std::move(argv)),
          m_start_process(std::move(start_process)),
          m_end_process(std::move(end_process))
    {
    }

    Status install(std::string_view package) override
    {
        if (!is_native_executable(package))
            return fail("invalid updater binary format");
        if (!m_executable)
            return fail("the running program's file is not known");
        // The rename puts the whole new file in place at once; the running
        // program keeps its old file open until it ends.
        if (auto written = write_whole_file_atomically(*m_executable, package, 0755); !written)
            return fail(fmt::format("the program {} cannot be replaced: {}", m_executable->string(),
                                    written.error().text));
        log::info(log_target, "the program {} was replaced; restarting", m_executable->string());

        // Started the other way round, the new program would find this one
        // still listening and hand its start over to it.
        AppHandle(m_core.lock()).cleanup_before_exit();
        // When the start fails, the process is not ended and the caller gets
        // installed_start_again_text; the cleanup has already run by this point.
        if (auto started = m_start_process(*m_executable, m_argv); !started) {
            // The new program is in place and stays: downloading it again
            // would change nothing.
            log::info(log_target, "the updated program {} cannot be started: {}", m_executable->string(),
                      started.error().text);
            return fail(std::string(installed_start_again_text));
        }
        // m_end_process defaults to end_process_now, which flushes stdio and calls _exit, so no
        // destructors or atexit handlers run. The ok() after it is reached only when the options
        // supply an end_process that returns.
        m_end_process(0);
        return ok();
    }

    void remove_leftovers() override
    {
        if (!m_executable)
            return;
        // The count that remove_stale_temporaries returns is logged only when it is nonzero.
        const auto removed = remove_stale_temporaries(*m_executable);
        if (removed > 0)
            log::info(log_target, "removed {} file(s) left beside {} by an interrupted update", removed,
                      m_executable->string());
    }

private:
    std::weak_ptr<AppCore> m_core;
    std::optional<std::filesystem::path> m_executable;
    std::vector<std::string> m_argv;
    ProcessStarter m_start_process;
    std::function<void(int)> m_end_process;
};

void end_process_now(int code)
{
    std::fflush(nullptr);
    ::_exit(code);
}

}  // namespace

bool is_native_executable(std::string_view bytes)
{
    // e_ident: the magic, ELFCLASS64, ELFDATA2LSB; e_machine at offset 18.
    if (bytes.size() < 64 || std::memcmp(bytes.data(), "\x7f" "ELF", 4) != 0 || bytes[4] != 2 || bytes[5] != 1)
        return false;
    // e_machine is read little-endian: the bytes 0x3E and 0x00 at offsets 18 and 19 give 62, the
    // x86-64 value.
    const auto machine = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[18]) |
                                                    (static_cast<unsigned char>(bytes[19]) << 8));
    return machine == native_machine;
}

Updater::Updater(UpdaterOptions options, platform::OsServices os)
    : m_options(std::move(options)), m_os(std::move(os))
{
}

Status Updater::setup(AppHandle& app)
{
    auto executable = m_options.executable;
    if (!executable) {
        if (auto running = m_os.running_executable_path())
            executable = std::filesystem::path(*running);
    }
    // An empty argv in the options is kept as given; only an absent one falls back to the current
    // start's arguments.
    auto argv = m_options.argv ? *m_options.argv : m_os.current_start().argv;
    auto end_process = m_options.end_process ? m_options.end_process : end_process_now;
    // The installer must not keep the application alive.
    auto installer = std::make_shared<ExecutableInstaller>(app.core(), std::move(executable), std::move(argv),
                                                           m_os.start_process, std::move(end_process));
    if (!app.manage<UpdateInstaller>(std::move(installer)))
        return fail("updater: the installer was added twice");
    return ok();
}

}  // namespace zelmar::framework
