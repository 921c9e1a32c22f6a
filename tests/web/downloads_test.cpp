/*
 * Tests the two ways a file reaches the Downloads folder: a page sends a document to the
 * save_download command as a raw body with a percent-encoded Zelmar-Filename header, or the web
 * view downloads a URL itself through request_download and finish_download. The fixture points the
 * XDG user dirs of a temporary home at its Téléchargements folder, resets the id counter and opens
 * a second window, so each test starts from the same state. Results are checked on disk, in the
 * Downloads state's id-to-path map, in the scripts each headless window received, and in the
 * recording logger. show_download then resolves a recorded id and hands its path to the fake
 * opener.
 */
#include "bridge/downloads.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "bridge/downloads_state.h"
#include "fakes/recording_logger.h"
#include "fakes/scoped_env.h"
#include "fakes/temp_folder.h"
#include "fakes/web_app.h"
#include "windows/web_windows.h"
#include "windows/window_state_types.h"

namespace zelmar::bridge {
namespace {

namespace fs = std::filesystem;
using framework::Bytes;
using framework::Json;
using framework::headless::HeadlessWindow;
using framework::headless::InvokeOptions;
using testing::LoggedRecord;
using testing::WebApp;
using testing::recording_logger;

// Builds the exact script a page receives for a new download; the doubled braces are fmt escapes
// for literal braces. The name is pasted in unescaped, so expectations built with it only match
// names that need no JSON escaping, e.g. download_event(1, "Attest 2024.pdf") gives
// {"id":1,"name":"Attest 2024.pdf"} inside the event detail.
std::string download_event(std::uint32_t id, std::string_view name)
{
    return fmt::format(
        "window.dispatchEvent(new CustomEvent('zelmar-desktop:download', {{ detail: {{\"id\":{},\"name\":\"{}\"}} }}))",
        id, name);
}

// Reads in binary so every byte comes back unchanged; a file that cannot be opened yields an empty
// string.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Keeps bare file names in an ordered set, so folder contents compare regardless of directory
// order; directory_iterator throws if the folder does not exist.
std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// A home whose XDG user dirs put Downloads in a folder of the test's own, and
// a fresh id counter, as at the start of a run.
class DownloadsTest : public ::testing::Test {
protected:
    // The order matters: the folder and user-dirs.dirs must exist and HOME must be set before any
    // save, because the Downloads folder is found by expanding $HOME in XDG_DOWNLOAD_DIR.
    void SetUp() override
    {
        fs::create_directories(folder);
        testing::write_file(home / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
        env.set("HOME", home.path().string());
        env.set("XDG_CONFIG_HOME", (home / "config").string());
        // Reset so the first accepted download of each test gets id 1, which the expected maps and
        // events rely on.
        download_counter().store(1);
        main = w.main;
        // A second shown window on the same site lets tests check that events reach only the page
        // that caused them, and that another page may still call show_download.
        auto made = windows::create_app_window(w.app(), windows::next_window_label(),
                                               framework::WindowUrl::external("https://app.zelmar.be/"), std::nullopt,
                                               windows::Visibility::Shown);
        ASSERT_TRUE(made);
        other = w.backend().window(made->label());
        // Drains records logged while setting up, so each test sees only its own.
        recording_logger().take();
    }

    // The document goes as the raw body with empty JSON args; a nullopt name leaves the header out
    // entirely, which is one of the refusal cases.
    std::shared_ptr<framework::headless::PageCall> save(HeadlessWindow* view, std::optional<std::string> name,
                                                        std::string_view bytes = "%PDF-1.7")
    {
        InvokeOptions options{.raw = Bytes(bytes.begin(), bytes.end())};
        if (name)
            options.headers["Zelmar-Filename"] = *name;
        return w.call(view, "save_download", Json::object(), std::move(options));
    }

    // Copies the map under the state's mutex, so the comparison works on a snapshot rather than on
    // shared state.
    std::map<std::uint32_t, fs::path> recorded()
    {
        auto downloads = w.app().state<Downloads>();
        std::lock_guard lock(downloads->mutex);
        return downloads->files;
    }

    testing::TempFolder home;
    // Must match the folder named in the user-dirs.dirs written by SetUp.
    const fs::path folder = home / "Téléchargements";
    testing::ScopedEnv env;
    WebApp w;
    HeadlessWindow* main = nullptr;
    HeadlessWindow* other = nullptr;
};

TEST_F(DownloadsTest, ASavedDocumentIsANewFileRecordedAndAnnouncedToItsPage)
{
    // The header is percent-decoded and the extension lowered: "Attest%202024.PDF" becomes "Attest
    // 2024.pdf".
    auto answer = save(main, "Attest%202024.PDF", "%PDF-1.7 body");
    ASSERT_TRUE(answer->ok) << answer->error;
    // The command returns nothing, which arrives as the JSON text null.
    EXPECT_EQ(answer->text, "null");

    const fs::path path = folder / "Attest 2024.pdf";
    EXPECT_EQ(read_file(path), "%PDF-1.7 body");
    EXPECT_EQ(recorded(), (std::map<std::uint32_t, fs::path>{{1, path}}));
    EXPECT_EQ(main->scripts, std::vector<std::string>{download_event(1, "Attest 2024.pdf")});
    EXPECT_TRUE(other->scripts.empty()) << "the event goes to the page that saved only";
    auto logged = recording_logger().take();
    EXPECT_NE(std::ranges::find(logged, LoggedRecord{log::Level::Info, "zelmar_desktop::bridge",
                                                     "saved download: " + path.string()}),
              logged.end());

    // Id 1 must resolve to the very path recorded by the save.
    ASSERT_TRUE(w.call(main, "show_download", {{"id", 1}})->ok);
    EXPECT_EQ(w.opener->revealed, std::vector<fs::path>{path});
}

TEST_F(DownloadsTest, TheSameNameTwiceGetsANumberAndNeverOverwrites)
{
    // This file belongs to the user and sits on the first number the app would try.
    testing::write_file(folder / "Attest (1).pdf", "the user's own");
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(save(main, "Attest.pdf", fmt::format("copy {}", i))->ok);
    // Copy 0 takes the plain name; copy 1 finds (1) taken and moves on to (2); copy 2 gets (3),
    // and ids run 1 to 3.
    EXPECT_EQ(read_file(folder / "Attest.pdf"), "copy 0");
    EXPECT_EQ(read_file(folder / "Attest (1).pdf"), "the user's own");
    EXPECT_EQ(read_file(folder / "Attest (2).pdf"), "copy 1");
    EXPECT_EQ(read_file(folder / "Attest (3).pdf"), "copy 2");
    EXPECT_EQ(recorded().size(), 3u);
    EXPECT_EQ(main->scripts.back(), download_event(3, "Attest (3).pdf"));
}

TEST_F(DownloadsTest, ANameCannotLeaveTheDownloadsFolder)
{
    // Decodes to ../../escape.pdf, which cleaning cuts down to escape.pdf inside the folder.
    ASSERT_TRUE(save(main, "..%2F..%2Fescape.pdf")->ok);
    // Decodes to ..\x/Report.pdf; both kinds of separator are cut, leaving Report.pdf.
    ASSERT_TRUE(save(main, "..%5Cx%2FReport.pdf")->ok);
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"escape.pdf", "Report.pdf"}));
    // Nothing may appear beside the Downloads folder in the home.
    EXPECT_EQ(names_in(home.path()), (std::set<std::string>{"config", "Téléchargements"}));
}

TEST_F(DownloadsTest, ARefusedDocumentWritesAndRecordsNothing)
{
    struct Case {
        std::string_view name;
        std::optional<std::string> header;
        std::string_view error;
    };
    // Every kind of refusal answers with the same message, so a page cannot tell which rule the
    // name broke.
    const Case cases[] = {
        {"no header", std::nullopt, "not a document the app saves"},
        {"a program", "setup.exe", "not a document the app saves"},
        {"two extensions", "data.tar.gz", "not a document the app saves"},
        {"no extension", "report", "not a document the app saves"},
        {"an empty stem", ".pdf", "not a document the app saves"},
        {"a blank after the full stop", "report.%20pdf", "not a document the app saves"},
        {"a byte that was not percent-encoded", "Attest\xC3\xA9.pdf", "not a document the app saves"},
        {"a control byte in the header", "Attest\x01.pdf", "not a document the app saves"},
        {"only path parts", "..%2F", "not a document the app saves"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = save(main, c.header);
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->error, c.error);
    }

    // Arguments sent as JSON instead of raw bytes are refused with a message of their own.
    auto json_body = w.call(main, "save_download", {{"name", "Attest.pdf"}});
    EXPECT_EQ(json_body->error, "expected the file's bytes");

    EXPECT_TRUE(names_in(folder).empty());
    EXPECT_TRUE(recorded().empty());
    EXPECT_TRUE(main->scripts.empty());
    // Ids are taken only once a save is accepted, so after all these refusals the first accepted
    // save still gets 1.
    ASSERT_TRUE(save(main, "Attest.pdf")->ok);
    EXPECT_EQ(recorded().begin()->first, 1u) << "a refusal takes no id";
}

TEST_F(DownloadsTest, ADocumentLargerThanAnyOtherCallIsSavedWhole)
{
    // Over 64 MiB as base64: more than any other command may be sent.
    std::string bytes(50 * 1024 * 1024 + 1, '\0');
    // (i * 7) >> 12 changes slowly along the file (i = 585 gives 0, i = 586 gives 1), so a
    // shifted, repeated or truncated block shows up as a mismatch.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 7) >> 12);
    // Decoding and writing 50 MiB under the sanitizers on a loaded machine
    // takes longer than a call's usual wait: wait for the answer itself.
    InvokeOptions options{.raw = Bytes(bytes.begin(), bytes.end())};
    options.headers["Zelmar-Filename"] = "Scan.pdf";
    // Invoked directly rather than through the usual call helper so the wait can be stretched to
    // ten minutes.
    auto answer = main->invoke("save_download", Json::object(), std::move(options));
    ASSERT_TRUE(w.backend().run_until([&] { return answer->done; }, std::chrono::minutes(10)));
    ASSERT_TRUE(answer->ok) << answer->error;
    const std::string saved = read_file(folder / "Scan.pdf");
    ASSERT_EQ(saved.size(), bytes.size());
    // Compares the offset of the first differing byte with the size, so a failure reports a
    // position instead of dumping 50 MiB; 50 MiB plus one byte is about 66.7 MiB as base64.
    EXPECT_EQ(std::mismatch(saved.begin(), saved.end(), bytes.begin()).first - saved.begin(), saved.end() - saved.begin())
        << "the saved file differs there";
    EXPECT_EQ(recorded().at(1), folder / "Scan.pdf");
}

TEST_F(DownloadsTest, TheFoldersFaultsAreThePagesAnswer)
{
    // 1000 names taken: the name itself and (1) to (999).
    testing::write_file(folder / "Attest.pdf", "");
    for (int n = 1; n <= 999; ++n)
        testing::write_file(folder / fmt::format("Attest ({}).pdf", n), "");
    // Numbering stops at (999); with all 1000 names taken the save fails and writes nothing new.
    EXPECT_EQ(save(main, "Attest.pdf")->error, "too many files with that name");
    EXPECT_EQ(names_in(folder).size(), 1000u);

    // The Downloads folder is a file.
    testing::write_file(home / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/config/user-dirs.dirs\"\n");
    // XDG_DOWNLOAD_DIR now names a regular file, and the system's error text is passed on as the
    // answer.
    EXPECT_EQ(save(main, "Attest.pdf")->error, "Not a directory");

    // No home, so no Downloads folder at all.
    env.unset("HOME");
    env.unset("XDG_CONFIG_HOME");
    EXPECT_EQ(save(main, "Attest.pdf")->error, "no Downloads folder");

    // None of the three failures records an id or tells the page.
    EXPECT_TRUE(recorded().empty());
    EXPECT_TRUE(main->scripts.empty());
}

TEST_F(DownloadsTest, ShowDownloadRevealsOnlyARecordedFile)
{
    ASSERT_TRUE(save(main, "Attest.pdf")->ok);

    struct Case {
        Json args;
        std::optional<std::string> opener_failure;
        std::string_view error;
    };
    // Id 0 is never issued because the counter starts at 1; the string "1" fails argument parsing
    // before any lookup; a valid id still fails when the opener does, with the opener's text.
    const Case cases[] = {
        {Json{{"id", 2}}, std::nullopt, "unknown download"},
        {Json{{"id", 0}}, std::nullopt, "unknown download"},
        {Json{{"id", "1"}}, std::nullopt,
         "invalid args `id` for command `show_download`: invalid type: string \"1\", expected u32"},
        {Json{{"id", 1}}, "no file manager answered", "no file manager answered"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        w.opener->failure = c.opener_failure;
        auto answer = w.call(main, "show_download", c.args);
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->error, c.error);
    }
    EXPECT_TRUE(w.opener->revealed.empty());

    w.opener->failure.reset();
    // The id was recorded by the main window's save, yet the other page may reveal it.
    ASSERT_TRUE(w.call(other, "show_download", {{"id", 1}})->ok) << "any page of the site may ask";
    EXPECT_EQ(w.opener->revealed, std::vector<fs::path>{folder / "Attest.pdf"});
}

TEST_F(DownloadsTest, ShowingAnswersInPlaceSavingInATask)
{
    ASSERT_TRUE(save(main, "Attest.pdf")->ok);
    // Called on the main thread: an answer given in place is there at once.
    auto show = main->invoke("show_download", {{"id", 1}});
    // show_download answers in place, so on the main thread its result is ready as invoke returns.
    EXPECT_TRUE(show->done);
    EXPECT_TRUE(show->ok) << show->error;
    auto saving = main->invoke("save_download", Json::object(),
                               {.raw = Bytes{'x'}, .headers = {{"Zelmar-Filename", "task.txt"}}});
    // The write happens in a task, so the answer only arrives once the backend runs.
    EXPECT_FALSE(saving->done) << "the file is written in a task";
    ASSERT_TRUE(w.backend().run_until([&] { return saving->done; }));
    EXPECT_TRUE(saving->ok) << saving->error;
}

// --- downloads the web view makes itself

TEST_F(DownloadsTest, AWebViewDownloadIsLoggedAndRecordedOnceItFinishedWell)
{
    // This save takes id 1, so the web view download below must get 2 from the same counter.
    ASSERT_TRUE(save(main, "Attest.pdf")->ok);

    fs::path destination = folder / "export.csv";
    // The request is always allowed and leaves the destination the web view chose untouched.
    EXPECT_TRUE(other->request_download("https://site.example/export", destination)) << "always allowed";
    EXPECT_EQ(destination, folder / "export.csv") << "where the web view chose";
    other->finish_download("https://site.example/export", folder / "export.csv", true);

    EXPECT_EQ(recorded().at(2), folder / "export.csv") << "ids are shared with saved documents";
    EXPECT_EQ(other->scripts, std::vector<std::string>{download_event(2, "export.csv")});
    EXPECT_EQ(main->scripts.size(), 1u) << "only the view that downloaded hears of it";

    auto logged = recording_logger().take();
    std::vector<std::string> lines;
    for (const auto& record : logged)
        if (record.target == "zelmar_desktop::windows")
            lines.push_back(record.message);
    // The finish line prints the path as Some("…") or None, with the success flag after it.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "download requested: https://site.example/export -> " + (folder / "export.csv").string(),
                         "download finished: https://site.example/export -> Some(\"" +
                             (folder / "export.csv").string() + "\"), success=true",
                     }));

    ASSERT_TRUE(w.call(other, "show_download", {{"id", 2}})->ok);
    EXPECT_EQ(w.opener->revealed.back(), folder / "export.csv");
}

TEST_F(DownloadsTest, AFinishWithoutAPathFallsBackOnTheRequestsDestination)
{
    struct Step {
        enum { Request, Finish } kind;
        std::string url;
        std::optional<fs::path> path;  // the request's destination or the finish's path
        bool success = true;
    };
    struct Case {
        std::string_view name;
        std::vector<Step> steps;
        std::map<std::uint32_t, fs::path> recorded;
        std::vector<std::string> finished_lines;
    };
    const std::string url = "https://site.example/report";
    const fs::path first = folder / "report.pdf";
    const fs::path second = folder / "report (1).pdf";
    // A finish without a path uses the destination remembered when that URL was requested and then
    // forgets it, so a second finish for the URL finds nothing; a failed finish records nothing
    // and takes no id.
    const Case cases[] = {
        {"the destination remembered at the request",
         {{Step::Request, url, first}, {Step::Finish, url, std::nullopt}},
         {{1, first}},
         {"download finished: " + url + " -> None, success=true"}},
        {"neither a path nor a request: nothing recorded",
         {{Step::Finish, url, std::nullopt}},
         {},
         {"download finished: " + url + " -> None, success=true"}},
        {"a failed download gets no id",
         {{Step::Request, url, first}, {Step::Finish, url, first, false}},
         {},
         {"download finished: " + url + " -> Some(\"" + first.string() + "\"), success=false"}},
        {"the second request replaces the first; the second finish has only its own path",
         {{Step::Request, url, first}, {Step::Request, url, second}, {Step::Finish, url, std::nullopt},
          {Step::Finish, url, std::nullopt}},
         {{1, second}},
         {"download finished: " + url + " -> None, success=true", "download finished: " + url + " -> None, success=true"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto downloads = w.app().state<Downloads>();
            std::lock_guard lock(downloads->mutex);
            // All cases share one fixture, so recorded files, the counter and the log are reset
            // before each.
            downloads->files.clear();
        }
        download_counter().store(1);
        recording_logger().take();
        for (const auto& step : c.steps) {
            if (step.kind == Step::Request) {
                fs::path destination = *step.path;
                EXPECT_TRUE(other->request_download(step.url, destination));
            } else {
                other->finish_download(step.url, step.path, step.success);
            }
        }
        EXPECT_EQ(recorded(), c.recorded);
        std::vector<std::string> finished;
        for (const auto& record : recording_logger().take())
            if (record.message.starts_with("download finished"))
                finished.push_back(record.message);
        EXPECT_EQ(finished, c.finished_lines);
        // Whatever the steps, no request for the URL may stay pending once the case has finished.
        auto pending = w.app().state<windows::PendingDownloads>();
        std::lock_guard lock(pending->mutex);
        EXPECT_TRUE(pending->by_url.empty());
    }
}

TEST_F(DownloadsTest, APathThatCouldBreakTheLogLineIsQuoted)
{
    // A quote, a backslash and a newline in the name would break a log line if written raw.
    const fs::path odd = folder / "a \"b\"\\c\nd.pdf";
    other->finish_download("https://site.example/x", odd, false);
    auto logged = recording_logger().take();
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back().message, "download finished: https://site.example/x -> Some(\"" + folder.string() +
                                         "/a \\\"b\\\"\\\\c\\nd.pdf\"), success=false");
}

}  // namespace
}  // namespace zelmar::bridge
