/*
 * Tests the Updater plug-in. is_native_executable judges from an ELF header whether a package fits
 * this machine. The UpdateInstaller, which the plug-in registers as app state, writes the package
 * over the program, runs the app's clean-up, starts the new program with the configured argv and
 * ends the process through the injected end_process. A probe plug-in records when clean-up runs
 * and whether the new program had already started. The failure tests check which of these steps
 * still happened.
 */
#include "framework/updater.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "fakes/fake_assets.h"
#include "fakes/temp_folder.h"
#include "framework/headless/headless_backend.h"

namespace zelmar::framework {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;

// The ELF machine number of this build's processor.
#if defined(__x86_64__)
constexpr std::uint16_t native = 62;
#else
constexpr std::uint16_t native = 183;
#endif

// Builds 64 zero bytes with only the magic, class, byte order and machine set. By the ELF layout,
// the class sits at byte 4, the byte order at 5 and the 16-bit machine at 18–19, low byte first.
// Machine 62, for example, gives byte 18 = 62 and byte 19 = 0.
std::string elf_header(char elf_class, char data, std::uint16_t machine)
{
    std::string header(64, '\0');
    header.replace(0, 4, "\x7f" "ELF");
    header[4] = elf_class;
    header[5] = data;
    header[18] = static_cast<char>(machine & 0xff);
    header[19] = static_cast<char>(machine >> 8);
    return header;
}

TEST(UpdaterPackage, OnlyAnExecutableOfThisMachineIsInstalled)
{
    struct Case {
        std::string bytes;
        bool native;
    };
    // The test binary itself and a minimal header pass. Class 1 and byte order 2, which differ
    // from the accepted 2 and 1, fail, as does the other listed machine number. A 63-byte cut
    // fails for being shorter than the header, and shell text, another format and empty input fail
    // too.
    const Case cases[] = {
        {*read_whole_file("/proc/self/exe"), true},
        {elf_header(2, 1, native), true},
        {elf_header(1, 1, native), false},
        {elf_header(2, 2, native), false},
        {elf_header(2, 1, native == 62 ? 183 : 62), false},
        {elf_header(2, 1, native).substr(0, 63), false},
        {"#!/bin/sh\necho hello\n" + std::string(64, ' '), false},
        {"MZ" + std::string(100, '\0'), false},
        {"", false},
    };
    for (const auto& [bytes, want] : cases) {
        SCOPED_TRACE(bytes.substr(0, 8));
        EXPECT_EQ(is_native_executable(bytes), want);
    }
}

// Notes when the application's clean-up runs.
class CleanupProbe final : public Plugin {
public:
    explicit CleanupProbe(std::function<void()> on_exit) : m_on_exit(std::move(on_exit)) {}
    std::string name() const override { return "probe"; }
    // The app calls exiting during clean-up, and the probe forwards it to the test's callback.
    void exiting(AppHandle&) override { m_on_exit(); }

private:
    std::function<void()> m_on_exit;
};

class UpdaterInstall : public ::testing::Test {
protected:
    Context context()
    {
        Context context;
        context.identifier = "be.zelmar.desktop";
        context.assets = std::make_shared<fakes::FakeAssets>();
        context.manifests = framework_manifests();
        return context;
    }

    // An app whose updater replaces `program` and starts it with `argv`.
    App build(std::vector<std::string> argv)
    {
        auto app = AppBuilder()
                       .plugin(std::make_shared<CleanupProbe>([this] {
                           cleaned_up = true;
                           // Looking for the "started" file during clean-up shows whether the new
                           // program ran before clean-up finished.
                           started_before_cleanup = std::filesystem::exists(folder / "started");
                       }))
                       .plugin(std::make_shared<Updater>(UpdaterOptions{
                           .executable = program,
                           .argv = std::move(argv),
                           .end_process = [this](int code) { ended_with = code; },
                       }))
                       .build(std::make_shared<headless::HeadlessBackend>(), context());
        if (!app)
            throw std::runtime_error(app.error().text);
        return std::move(*app);
    }

    TempFolder folder;
    // Declared after folder, so it is built from the temp folder, which already exists.
    std::filesystem::path program = folder / "zelmar-desktop";
    bool cleaned_up = false;
    bool started_before_cleanup = false;
    std::optional<int> ended_with;
};

TEST_F(UpdaterInstall, ReplacesTheProgramCleansUpThenStartsItWithItsArguments)
{
    testing::write_file(program, "the old program");
    // The package: the system's env, which runs the rest of its arguments.
    auto package = read_whole_file("/usr/bin/env");
    ASSERT_TRUE(package);
    auto app = build({program.string(), "sh", "-c", "printf '%s' \"$0\" > " + (folder / "started").string(),
                      "an argument"});
    auto installer = app.state<UpdateInstaller>();
    ASSERT_TRUE(installer);

    auto installed = installer->install(*package);
    ASSERT_TRUE(installed) << installed.error().text;
    EXPECT_EQ(*read_whole_file(program), *package);
    struct stat info {};
    ASSERT_EQ(::stat(program.c_str(), &info), 0);
    // All three execute bits must be set on the replaced file.
    EXPECT_EQ(info.st_mode & 0111, 0111u);
    EXPECT_TRUE(cleaned_up);
    EXPECT_FALSE(started_before_cleanup);
    // 0 shows the updater asked to end the process with code 0 after starting the new program.
    EXPECT_EQ(ended_with, 0);

    // The started program's own work, waited for.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    // The new program runs on its own, so the test polls up to 30 s for its output.
    while (testing::read_file(folder / "started").empty() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(testing::read_file(folder / "started"), "an argument");
}

TEST_F(UpdaterInstall, APackageThatIsNoExecutableOfThisMachineLeavesTheProgram)
{
    testing::write_file(program, "the old program");
    auto app = build({program.string()});
    // A shell script padded past 64 bytes fails the header check before the program file, clean-up
    // or end_process is touched.
    auto installed = app.state<UpdateInstaller>()->install("#!/bin/sh\nrm -rf ~\n" + std::string(100, '#'));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text, "invalid updater binary format");
    EXPECT_EQ(testing::read_file(program), "the old program");
    EXPECT_FALSE(cleaned_up);
    EXPECT_FALSE(ended_with);
}

TEST_F(UpdaterInstall, AProgramInAFolderThatIsGoneCannotBeReplaced)
{
    // program is changed before build, so the updater aims at a file in a missing folder. The
    // error ends with the system's message.
    program = folder / "gone" / "zelmar-desktop";
    auto app = build({program.string()});
    auto installed = app.state<UpdateInstaller>()->install(*read_whole_file("/usr/bin/env"));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text,
              "the program " + program.string() + " cannot be replaced: No such file or directory");
    EXPECT_FALSE(cleaned_up);
    EXPECT_FALSE(ended_with);
}

TEST_F(UpdaterInstall, ANewProgramThatCannotBeStartedStaysInPlaceAndSaysSo)
{
    testing::write_file(program, "the old program");
    // Of this machine by its header, yet nothing the system can run.
    const std::string package = elf_header(2, 1, native) + std::string(4096, '\0');
    auto app = build({program.string()});
    auto installed = app.state<UpdateInstaller>()->install(package);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text, "installed; start the program again");
    EXPECT_EQ(testing::read_file(program), package);
    EXPECT_TRUE(cleaned_up);
    EXPECT_FALSE(ended_with);
}

}  // namespace
}  // namespace zelmar::framework
