// One real installation: a copy of a small program runs from a folder of its
// own, fetches its update from a feed over HTTPS, and is replaced by the
// verified package, which starts again with the same arguments and becomes the
// first instance.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/ended_process.h"
#include "support/http_server.h"
#include "support/minisign_tool.h"
#include "support/program.h"

namespace zelmar::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The feed's address under the API base; the tests count the requests made to it.
constexpr std::string_view feed_path = "/api/v1/desktop/latest.json";

class Installation : public ::testing::Test {
protected:
    // The program folder starts with generation 1 of the helper as an executable zelmar-desktop,
    // and `package` holds generation 2, which the feed offers as the update.
    void SetUp() override
    {
        fs::create_directories(folder / "bin");
        fs::copy_file(UPDATE_HELPER_OLD, program_file());
        fs::permissions(program_file(), fs::perms(0755));
        package = read_file(UPDATE_HELPER_NEW);
        ASSERT_FALSE(package.empty());
        publish();
    }

    // The feed names 0.2.0 with `package` as its program.
    void publish()
    {
        server.route("GET", "/zelmar-desktop-0.2.0",
                     HttpResponse{.status = 200, .headers = {{"Content-Type", "application/octet-stream"}},
                                  .body = package});
        // The signature covers `package` with a trusted comment naming version 0.2.0, the same
        // version the feed's JSON gives; doubled braces are literal braces for fmt.
        server.route("GET", std::string(feed_path),
                     HttpResponse::json(fmt::format(
                         R"({{"version":"0.2.0","platforms":{{"linux-x86_64-bin":{{"url":"{}","signature":"{}"}}}}}})",
                         server.url("/zelmar-desktop-0.2.0"), keys.sign_base64(package, "timestamp:1\tversion:0.2.0"))));
    }

    std::vector<std::string> names_in_program_folder() const
    {
        std::vector<std::string> names;
        for (auto& entry : fs::directory_iterator(folder / "bin"))
            names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    }

    fs::path program_file() const { return folder / "bin" / "zelmar-desktop"; }
    fs::path report_file() const { return folder / "report.txt"; }

    // Each value feeds one variable the helper reads: the API base is the server's origin with
    // feed_path under it, and the CA file lets the helper trust the test server's TLS certificate.
    std::map<std::string, std::optional<std::string>> environment() const
    {
        return {
            {"UPDATE_TEST_REPORT", report_file().string()},
            {"UPDATE_TEST_INSTANCES", (home.path() / "run").string()},
            {"UPDATE_TEST_API", server.origin()},
            {"UPDATE_TEST_CA", server.ca_file().string()},
            {"UPDATE_TEST_PUBKEY", keys.pubkey_base64()},
        };
    }

    // Waits until the report holds `needle`; the report, whatever came.
    std::string wait_for_report(std::string_view needle)
    {
        // A deadline, not a wait: a loaded machine starts both programs slowly.
        const auto give_up = std::chrono::steady_clock::now() + 300s;
        // On time-out the last report read is returned, so a failing comparison shows what did
        // come.
        std::string report;
        while (std::chrono::steady_clock::now() < give_up) {
            report = read_file(report_file());
            if (report.find(needle) != std::string::npos)
                break;
            std::this_thread::sleep_for(20ms);
        }
        return report;
    }

    TempFolder folder;
    ProgramHome home;
    MinisignKeys keys;
    // TLS is on, so the update is fetched over HTTPS as in a real install.
    HttpServer server{HttpServer::Options{.tls = true}};
    std::string package;
};

TEST_F(Installation, TheVerifiedPackageReplacesTheProgramWhichStartsAgainAsTheFirstInstance)
{
    Program program(home, program_file(), {"--autostart", "two words"}, environment());
    ASSERT_TRUE(program.started()) << program.error_output();
    // Generation 2's line shows that the replacement ran; its arguments come back joined by "|",
    // so "two words" stayed one argument.
    auto report = wait_for_report("new: ");
    EXPECT_EQ(report, "old: running\nnew: first instance, arguments: --autostart|two words\n")
        << program.error_output();
    EXPECT_EQ(program.wait_exit(), 0) << program.error_output();

    // The program file now holds the package's bytes and keeps all three execute bits.
    EXPECT_EQ(read_file(program_file()), package);
    struct stat info {};
    ASSERT_EQ(::stat(program_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0111, 0111u) << "still executable";
    // Nothing of the replacement is left beside it.
    std::vector<std::string> names;
    for (auto& entry : fs::directory_iterator(folder / "bin"))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"zelmar-desktop"});
    // One feed request: the update was fetched once.
    EXPECT_EQ(server.requests(feed_path).size(), 1u);
}

TEST_F(Installation, AProgramFolderTheUserMayNotWriteFailsTheInstallAndKeepsTheProgram)
{
    const auto before = read_file(program_file());
    // 0555 leaves the folder readable but not writable, so no new program can be written into it.
    fs::permissions(folder / "bin", fs::perms(0555));
    // The superuser may write any folder, unless it gives that power up.
    Program program = ::geteuid() == 0
                          ? Program(home, "/usr/bin/setpriv",
                                    {"--bounding-set=-dac_override,-dac_read_search", program_file().string()},
                                    environment())
                          : Program(home, program_file(), {}, environment());
    ASSERT_TRUE(program.started()) << program.error_output();
    // Exit code 3 is the helper's answer to a failed install_update.
    EXPECT_EQ(program.wait_exit(120s), 3) << program.error_output();
    // Write permission comes back before the checks so the folder's entries can be deleted again.
    fs::permissions(folder / "bin", fs::perms(0755));
    EXPECT_EQ(read_file(report_file()), "old: running\nold: install failed: the program " + program_file().string() +
                                            " cannot be replaced: Permission denied\n");
    // The same reason reaches standard error through the updater's log record.
    EXPECT_NE(program.error_output().find("updates: install failed: the program " + program_file().string() +
                                          " cannot be replaced: Permission denied"),
              std::string::npos)
        << program.error_output();
    EXPECT_EQ(read_file(program_file()), before);
}

TEST_F(Installation, WhatAnInterruptedInstallLeftBesideTheProgramGoesAtTheNextCheckAndNothingElse)
{
    // An install killed while it wrote the new program, and files of others.
    const std::string ended = std::to_string(ended_process_id());
    // A 1 MiB temporary file named after the program and a process that has ended, as an
    // interrupted install would leave it, shares the folder with a user's .bak copy and another
    // program's temporary file.
    write_file(folder / "bin" / ("zelmar-desktop." + ended + "-0.tmp"), std::string(1 << 20, 'x'));
    write_file(folder / "bin" / "zelmar-desktop.bak", "the user's copy");
    write_file(folder / "bin" / ("notes." + ended + "-0.tmp"), "another program's");

    Program program(home, program_file(), {}, environment());
    ASSERT_TRUE(program.started()) << program.error_output();
    auto report = wait_for_report("new: ");
    EXPECT_EQ(report, "old: running\nnew: first instance, arguments: \n") << program.error_output();
    EXPECT_EQ(program.wait_exit(), 0) << program.error_output();
    // Only the ended install's temporary file went; the names are sorted so their order is fixed.
    EXPECT_EQ(names_in_program_folder(),
              (std::vector<std::string>{"notes." + ended + "-0.tmp", "zelmar-desktop", "zelmar-desktop.bak"}));
    EXPECT_EQ(read_file(folder / "bin" / "zelmar-desktop.bak"), "the user's copy");
    EXPECT_EQ(read_file(program_file()), package);
}

TEST_F(Installation, ANewProgramThatCannotStartIsInstalledAndTheStartIsLeftToTheUser)
{
    // A program of this machine by its header that the system cannot run:
    // the helper's header, of no type the system loads.
    package = read_file(UPDATE_HELPER_NEW).substr(0, 64) + std::string(4096, '\0');
    package[16] = package[17] = '\0';
    // The package keeps the helper's first 64 bytes, its ELF header, with bytes 16 and 17, the
    // file type, zeroed; publishing again makes the served bytes and the signature match it.
    publish();
    Program program(home, program_file(), {}, environment());
    ASSERT_TRUE(program.started()) << program.error_output();
    // The install goes through, but the new program cannot start, so generation 1 ends with 3 and
    // reports the updater's words.
    EXPECT_EQ(program.wait_exit(300s), 3) << program.error_output();
    EXPECT_EQ(read_file(report_file()), "old: running\nold: install failed: installed; start the program again\n");
    EXPECT_NE(program.error_output().find("updates: 0.2.0 installed; start the program again"), std::string::npos)
        << program.error_output();
    EXPECT_EQ(read_file(program_file()), package);
    // The package stays in place and no temporary or backup file is left beside it.
    EXPECT_EQ(names_in_program_folder(), std::vector<std::string>{"zelmar-desktop"});
    EXPECT_EQ(server.requests(feed_path).size(), 1u);
}

}  // namespace
}  // namespace zelmar::testing
