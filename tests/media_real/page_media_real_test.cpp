// What a page of the site meets on a real desktop: saveDownload and the web
// view's own downloads land in the Downloads folder (the XDG user dir, here a
// folder of the test's own) and come back as "zelmar-desktop:download";
// showDownload reaches the file manager on the session bus; captureWindow
// answers a PNG of the view; setBadge reaches the launcher entry.

#include <filesystem>
#include <fstream>

#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "bridge/downloads.h"
#include "bridge/downloads_state.h"
#include "fakes/temp_folder.h"
#include "framework/gtk/desktop_services.h"
#include "platform/launcher_entry.h"
#include "support/fake_desktop_bus.h"
#include "support/launcher_signals.h"
#include "web_real/web_real_harness.h"

namespace zelmar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole file as bytes. A file that cannot be opened reads as an empty string, so a
// missing file shows up as a mismatch rather than an exception.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Runs the real program against the test site's page. Each test routes any extra paths on w.site,
// calls start() once, and then talks to the page through run_page_script.
class PageMediaTest : public ::testing::Test {
protected:
    // The Downloads folder is chosen before the program starts, as the web
    // view's downloads go to the one the backend found at its start.
    void start(std::string_view body = {})
    {
        // Counts starts within the process, so each test gets its own "Downloads N" folder and
        // names from an earlier test never collide with this one's.
        static int run = 0;
        const char* home = std::getenv("HOME");
        ASSERT_NE(home, nullptr);
        downloads = fs::path(home) / fmt::format("Downloads {}", ++run);
        fs::create_directories(downloads);
        // Points the XDG download dir at that folder through $HOME; for example, run 3 writes
        // XDG_DOWNLOAD_DIR="$HOME/Downloads 3".
        write_file(fs::path(std::getenv("XDG_CONFIG_HOME")) / "user-dirs.dirs",
                   fmt::format("XDG_DOWNLOAD_DIR=\"$HOME/{}\"\n", downloads.filename().string()));
        // Download ids restart at 1, so the tests can expect ids 1, 2, 3 in the order their
        // downloads happen.
        bridge::download_counter().store(1);

        w.site.route("GET", "/", HttpResponse::html(recording_page(body)));
        ASSERT_TRUE(w.start());
        auto made = w.open_main(w.site.url("/"));
        ASSERT_TRUE(made) << made.error().text;
        main = *made;
        ASSERT_TRUE(w.wait_loaded(main, w.site.url("/")));
    }

    // Returns the page's recorded events as JSON text, or "(no answer)" when the script fails, so
    // a failed comparison still prints something readable.
    std::string seen() { return run_page_script(main, "return window.seen").value_or("(no answer)"); }

    // Copies the program's id-to-path map of downloads under its mutex, giving the test one
    // consistent snapshot while the program may still add entries.
    std::map<std::uint32_t, fs::path> recorded()
    {
        auto state = w.app().state<bridge::Downloads>();
        std::lock_guard lock(state->mutex);
        return state->files;
    }

    RealWebApp w;
    framework::Window main;
    fs::path downloads;
};

TEST_F(PageMediaTest, SaveDownloadWritesANewFileAndAnnouncesIt)
{
    start();
    // The page saves the 256 byte values under a mixed-case .PDF name, tries an .exe, and saves a
    // name with ../ segments. Only the .exe is refused, and the page receives the reason as the
    // rejection.
    auto answer = run_page_script(main, R"(
        const bytes = new Uint8Array(256);
        for (let i = 0; i < 256; ++i) bytes[i] = i;
        const saved = await zelmarDesktop.saveDownload("Attest 2024.PDF", bytes);
        let refused;
        try { await zelmarDesktop.saveDownload("setup.exe", bytes); } catch (e) { refused = e; }
        let traversal = await zelmarDesktop.saveDownload("../../outside.txt", new TextEncoder().encode("hé"));
        return [saved, refused, traversal];)");
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(*answer, R"([null,"not a document the app saves",null])");

    std::string all_bytes(256, '\0');
    for (int i = 0; i < 256; ++i)
        all_bytes[i] = static_cast<char>(i);
    // The extension is lowercased on disk, and every byte value, zero included, arrives unchanged.
    EXPECT_EQ(read_file(downloads / "Attest 2024.pdf"), all_bytes);
    // The ../ segments are dropped, so the file lands inside the Downloads folder holding the
    // bytes TextEncoder produced, and nothing is written two levels up.
    EXPECT_EQ(read_file(downloads / "outside.txt"), "h\xC3\xA9");
    EXPECT_FALSE(fs::exists(downloads.parent_path().parent_path() / "outside.txt"));
    EXPECT_EQ(recorded(), (std::map<std::uint32_t, fs::path>{{1, downloads / "Attest 2024.pdf"},
                                                             {2, downloads / "outside.txt"}}));
    // Each saved file is announced once with its id and final name. The refused .exe gets neither
    // an id nor an event.
    const std::string want = R"([["zelmar-desktop:download",{"id":1,"name":"Attest 2024.pdf"}],)"
                             R"(["zelmar-desktop:download",{"id":2,"name":"outside.txt"}]])";
    // Events reach the page asynchronously, so the loop is pumped until they match instead of
    // being compared once.
    EXPECT_TRUE(pump_until([&] { return seen() == want; })) << seen();
}

TEST_F(PageMediaTest, ADocumentOfAHundredMegabytesIsSavedWhole)
{
    start();
    // Each 4096-byte block holds its block number modulo 256; for example, the block at offset
    // 8192 is all 2s. Because 24414 full blocks end at 99,999,744, the last block is only 256
    // bytes long.
    constexpr std::size_t size = 100'000'000;
    auto answer = run_page_script(main, fmt::format(R"(
        const bytes = new Uint8Array({});
        for (let i = 0; i < bytes.length; i += 4096) bytes.fill((i >> 12) & 255, i, i + 4096);
        return await zelmarDesktop.saveDownload("Scan.pdf", bytes);)", size), 300s);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(*answer, "null");
    const std::string saved = read_file(downloads / "Scan.pdf");
    ASSERT_EQ(saved.size(), size);
    bool same = true;
    // Checks the first and last byte of every block rather than every byte. The min keeps the
    // last, short block's end inside the string.
    for (std::size_t i = 0; i < size && same; i += 4096)
        same = saved[i] == static_cast<char>((i >> 12) & 255) && saved[std::min(size, i + 4096) - 1] == saved[i];
    EXPECT_TRUE(same) << "the saved bytes differ from the page's";
}

TEST_F(PageMediaTest, ALargeValueForASmallCommandIsRefusedAsItCame)
{
    start();
    // Eight calls at once, each with 8 MiB of array: each is refused for its
    // length, unconverted; the badge is left alone and the next call is served.
    auto answer = run_page_script(main, R"(
        const big = new Array(4 * 1024 * 1024).fill(0);
        const calls = [];
        for (let i = 0; i < 8; i++) calls.push(zelmarDesktop.setBadge(big).then(() => "accepted", (e) => e));
        const answers = await Promise.all(calls);
        const refused = answers.filter((a) => /^the IPC message is too large: \d+ characters, at most 65536 bytes$/.test(a));
        return [refused.length, answers[0], await zelmarDesktop.setBadge(0)];)", 120s);
    ASSERT_TRUE(answer) << answer.error().text;
    // The first element counts the refusals that match the expected message, so "[8," means all
    // eight were refused. The closing ",null]" is the follow-up setBadge(0), which was served.
    EXPECT_TRUE(answer->starts_with("[8,\"the IPC message is too large: ")) << *answer;
    EXPECT_TRUE(answer->ends_with(",null]")) << *answer;
}

TEST_F(PageMediaTest, TheWebViewsOwnDownloadsAreRecordedAndAnnounced)
{
    // The link and the navigation below are the two ways the web view starts a download of its
    // own: a download attribute and a Content-Disposition attachment.
    w.site.route("GET", "/files/r", HttpResponse::text("a;b\n1;2\n").with_header("Content-Type", "text/csv"));
    w.site.route("GET", "/attest",
                 HttpResponse::text("%PDF-1.7 attest")
                     .with_header("Content-Type", "application/pdf")
                     .with_header("Content-Disposition", "attachment; filename=\"Attest.pdf\""));
    // The files are saved under the names from the download attribute and from the header, not
    // under the URL paths.
    start(R"(<a id="link" href="/files/r" download="report.csv">report</a>)");

    ASSERT_TRUE(run_page_script(main, "document.getElementById('link').click(); return null;"));
    const std::string link_event = R"(["zelmar-desktop:download",{"id":1,"name":"report.csv"}])";
    ASSERT_TRUE(pump_until([&] { return seen() == "[" + link_event + "]"; })) << seen();
    EXPECT_EQ(read_file(downloads / "report.csv"), "a;b\n1;2\n");

    ASSERT_TRUE(run_page_script(main, "location.href = '/attest'; return null;"));
    const std::string want =
        "[" + link_event + R"(,["zelmar-desktop:download",{"id":2,"name":"Attest.pdf"}]])";
    ASSERT_TRUE(pump_until([&] { return seen() == want; })) << seen();
    EXPECT_EQ(read_file(downloads / "Attest.pdf"), "%PDF-1.7 attest");
    // Navigating to an attachment downloads it and leaves the view on the original page.
    EXPECT_EQ(w.view_url(main), w.site.url("/")) << "an attachment does not replace the page";
    EXPECT_EQ(recorded(), (std::map<std::uint32_t, fs::path>{{1, downloads / "report.csv"},
                                                             {2, downloads / "Attest.pdf"}}));
}

TEST_F(PageMediaTest, AWebViewDownloadNeverWritesOverAFileAndFitsItsName)
{
    const std::string long_name = std::string(300, 'r') + ".csv";
    w.site.route("GET", "/files/r", HttpResponse::text("new;rows\n").with_header("Content-Type", "text/csv"));
    w.site.route("GET", "/files/long", HttpResponse::text("long\n")
                                           .with_header("Content-Type", "text/csv")
                                           .with_header("Content-Disposition", "attachment; filename=\"" + long_name + "\""));
    start(R"(<a id="link" href="/files/r" download="report.csv">report</a>)");
    // A file the user already has under the link's name, written after start() has created the
    // folder.
    write_file(downloads / "report.csv", "the user's own");

    // Two clicks on the same link make two downloads, and both must get fresh names beside the
    // user's file.
    for (int i = 1; i <= 2; ++i)
        ASSERT_TRUE(run_page_script(main, "document.getElementById('link').click(); return null;"));
    // Waiting for two recorded downloads before navigating keeps the ids in order: 1 and 2 for the
    // clicks, 3 for the long name.
    ASSERT_TRUE(pump_until([&] { return recorded().size() == 2; })) << seen();
    ASSERT_TRUE(run_page_script(main, "location.href = '/files/long'; return null;"));
    ASSERT_TRUE(pump_until([&] { return recorded().size() == 3; })) << seen();

    EXPECT_EQ(read_file(downloads / "report.csv"), "the user's own") << "an existing file is never written over";
    // Clashing names get " (n)" before the extension, counting up from 1 for each further clash.
    EXPECT_EQ(read_file(downloads / "report (1).csv"), "new;rows\n");
    EXPECT_EQ(read_file(downloads / "report (2).csv"), "new;rows\n");
    // Room is left for the engine's partial file ("….wkdownload").
    const std::string shortened = std::string(240, 'r') + ".csv";
    EXPECT_EQ(read_file(downloads / shortened), "long\n");
    EXPECT_EQ(recorded().at(3), downloads / shortened);
}

TEST_F(PageMediaTest, ShowDownloadAsksTheFileManagerOnTheBus)
{
    FakeFileManager file_manager;
    // The desktop opener is installed before start(); through it, showDownload reaches the fake
    // file manager that the test inspects afterwards.
    w.system_opener = framework::gtk::make_desktop_opener();
    start();
    auto answer = run_page_script(main, R"(
        await zelmarDesktop.saveDownload("Attest 2024.pdf", new Uint8Array([37, 80, 68, 70]));
        const shown = await zelmarDesktop.showDownload(1);
        let unknown;
        try { await zelmarDesktop.showDownload(2); } catch (e) { unknown = e; }
        return [shown, unknown];)");
    ASSERT_TRUE(answer) << answer.error().text;
    // Id 1 is the file just saved. Id 2 was never handed out, so it is refused as "unknown
    // download".
    EXPECT_EQ(*answer, R"([null,"unknown download"])");
    // The file manager receives the file as a URI. g_filename_to_uri allocates that string, so it
    // is freed with g_free after the comparison.
    gchar* uri = g_filename_to_uri((downloads / "Attest 2024.pdf").c_str(), nullptr, nullptr);
    EXPECT_EQ(file_manager.shown(), std::vector<std::vector<std::string>>{{uri}});
    g_free(uri);
}

TEST_F(PageMediaTest, AFileManagerThatNeverAnswersHoldsNoOtherCommandUp)
{
    // Held in an optional so that reset() can destroy the fake mid-test, letting it leave the bus
    // with a call still pending.
    std::optional<FakeFileManager> file_manager(std::in_place);
    file_manager->hold_calls(true);
    w.system_opener = framework::gtk::make_desktop_opener();
    start();
    auto started = run_page_script(main, R"(
        await zelmarDesktop.saveDownload("Attest.pdf", new Uint8Array([37, 80, 68, 70]));
        window.order = [];
        zelmarDesktop.showDownload(1).then(() => order.push("shown"), () => order.push("not shown"));
        return null;)");
    ASSERT_TRUE(started) << started.error().text;
    // Polls with a zero wait until the fake holds one call, so showDownload is known to be pending
    // before the next command is sent.
    ASSERT_TRUE(pump_until([&] { return file_manager->wait_held(1, 0ms); }));

    // While the file manager holds its call, the page's next call is answered.
    auto other = run_page_script(main, R"(
        try { await zelmarDesktop.openWindow("//elsewhere"); } catch (e) { order.push(e); }
        return order;)");
    ASSERT_TRUE(other) << other.error().text;
    // openWindow is refused with its reason while showDownload is still pending, so order holds
    // only that reason.
    EXPECT_EQ(*other, R"(["a path on the site only"])");

    // The file manager leaves without an answer: showDownload answers then.
    file_manager.reset();
    // Once showDownload settles, either way, order gets its second entry. The length comes back as
    // JSON text, hence "2".
    EXPECT_TRUE(pump_until([&] { return run_page_script(main, "return order.length").value_or("") == "2"; }));
}

TEST_F(PageMediaTest, CaptureWindowAnswersAPngOfTheViewsSize)
{
    start("<style>body { background: #0a0; }</style>");
    auto answer = run_page_script(main, "return await zelmarDesktop.captureWindow();");
    ASSERT_TRUE(answer) << answer.error().text;
    // The answer is a JSON string, so the prefix includes the opening quote and the substring
    // drops the closing one.
    const std::string prefix = "\"data:image/png;base64,";
    ASSERT_TRUE(answer->starts_with(prefix)) << answer->substr(0, 60);
    auto png = base64::decode(std::string_view(*answer).substr(prefix.size(), answer->size() - prefix.size() - 1));
    ASSERT_TRUE(png) << png.error().text;
    // At least 24 bytes are needed, because width and height are read from bytes 16 to 23.
    ASSERT_GT(png->size(), 24u);
    const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png->begin()));
    // Reads a big-endian 32-bit number. In a PNG, bytes 16 and 20 hold the IHDR width and height,
    // after the 8-byte signature and the chunk's 4-byte length and 4-byte type.
    auto be32 = [&](std::size_t at) {
        return int((*png)[at]) << 24 | int((*png)[at + 1]) << 16 | int((*png)[at + 2]) << 8 | int((*png)[at + 3]);
    };
    auto size = main.inner_size();
    ASSERT_TRUE(size);
    EXPECT_EQ(be32(16), size->width);
    EXPECT_EQ(be32(20), size->height);
}

TEST_F(PageMediaTest, SetBadgeReachesTheLauncherEntry)
{
    LauncherSignals signals;
    start();
    // The LauncherEntry is handed to the app before the page calls setBadge.
    ASSERT_TRUE(w.app().manage<platform::LauncherEntry>(platform::make_launcher_entry()));
    // 4000000000 exceeds the signed 32-bit range but fits a u32 (at most 4294967295), so it is
    // accepted whole. -1 is outside u32 and is refused with an argument error.
    auto answer = run_page_script(main, R"(
        const set = await zelmarDesktop.setBadge(4000000000);
        let refused;
        try { await zelmarDesktop.setBadge(-1); } catch (e) { refused = e; }
        return [set, refused];)");
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(*answer,
              R"([null,"invalid args `count` for command `set_badge`: invalid value: integer `-1`, expected u32"])");
    // The refused call must produce no Update, which the size check at the end confirms.
    ASSERT_TRUE(signals.wait_for(1));
    auto update = signals.updates().back();
    EXPECT_EQ(update.app_uri, "application://be.zelmar.desktop.desktop");
    EXPECT_EQ(update.count, 4000000000);
    EXPECT_EQ(update.count_visible, true);
    EXPECT_EQ(signals.updates().size(), 1u) << "the refused call sent nothing";
}

}  // namespace
}  // namespace zelmar::testing
