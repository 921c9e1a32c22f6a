/*
 * Tests the download saving helpers against real temporary folders: create_unique_file picks the
 * first free name by numbering, and save_download_file turns a header value into a permitted file
 * name before writing every byte. Other tests cover name shortening to 255 bytes, the document
 * size limit, and the log lines and JSON made for a saved download. A read-only anonymous mapping
 * stands for a huge document without reading it, and a lowered RLIMIT_FSIZE makes writes fail
 * early, so the limits can be tested without writing hundreds of MiB.
 */
#include "bridge/download_files.h"

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "fakes/temp_folder.h"

namespace zelmar::bridge {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::read_file;
using testing::write_file;
using namespace std::string_view_literals;

// A view of the text's own bytes, with no copy; it is valid only while text lives.
std::span<const std::uint8_t> as_bytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Gives the created file's name, or the error text, so one expectation covers both outcomes.
std::string created_name(const fs::path& folder, std::string_view name)
{
    auto got = create_unique_file(folder, name);
    return got ? got->path.filename().string() : got.error().text;
}

// The number goes before the last extension, as " (n)"; a name taken by someone else is skipped
// and its content is left alone.
TEST(CreateUniqueFile, NumbersTakenNamesAndOverwritesNothing)
{
    TempFolder downloads;
    EXPECT_EQ(created_name(downloads.path(), "Attest.pdf"), "Attest.pdf");
    EXPECT_EQ(created_name(downloads.path(), "Attest.pdf"), "Attest (1).pdf");
    // Made by the user meanwhile: skipped, left as it is.
    write_file(downloads / "Attest (2).pdf", "the user's own");
    EXPECT_EQ(created_name(downloads.path(), "Attest.pdf"), "Attest (3).pdf");
    EXPECT_EQ(read_file(downloads / "Attest (2).pdf"), "the user's own");
    // Split at the last full stop.
    EXPECT_EQ(created_name(downloads.path(), "archive.tar.zip"), "archive.tar.zip");
    EXPECT_EQ(created_name(downloads.path(), "archive.tar.zip"), "archive.tar (1).zip");
    EXPECT_EQ(created_name(downloads.path(), "README"), "README");
    EXPECT_EQ(created_name(downloads.path(), "README"), "README (1)");
}

// A directory, a dangling symlink and a link to an existing file all count as taken, so the first
// free name is (3).
TEST(CreateUniqueFile, AnythingAtTheNameCountsAsTaken)
{
    TempFolder downloads;
    TempFolder elsewhere;
    fs::create_directory(downloads / "Report.pdf");
    fs::create_symlink(elsewhere / "target.pdf", downloads / "Report (1).pdf");  // dangling
    fs::create_symlink(elsewhere / "Existing.pdf", downloads / "Report (2).pdf");
    write_file(elsewhere / "Existing.pdf", "kept");

    auto got = create_unique_file(downloads.path(), "Report.pdf");
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->path, downloads / "Report (3).pdf");
    EXPECT_TRUE(fs::is_directory(downloads / "Report.pdf"));
    // The link's target was not created, so the name was tested without following links.
    EXPECT_FALSE(fs::exists(elsewhere / "target.pdf"));  // no link was followed
    EXPECT_EQ(read_file(elsewhere / "Existing.pdf"), "kept");
}

// With the bare name and (1) to (998) taken, (999) is made; after that the function gives up and
// overwrites nothing.
TEST(CreateUniqueFile, GivesUpAfterNineHundredNinetyNine)
{
    TempFolder downloads;
    write_file(downloads / "Attest.pdf", "0");
    for (int n = 1; n <= 998; ++n)
        write_file(downloads / fmt::format("Attest ({}).pdf", n), "");
    EXPECT_EQ(created_name(downloads.path(), "Attest.pdf"), "Attest (999).pdf");
    EXPECT_EQ(created_name(downloads.path(), "Attest.pdf"), "too many files with that name");
    EXPECT_EQ(read_file(downloads / "Attest.pdf"), "0");
    EXPECT_FALSE(fs::exists(downloads / "Attest (1000).pdf"));
}

// A missing folder and a file passed as the folder give the system's own text; an empty name, "."
// or "..", a slash or an embedded NUL are refused as names.
TEST(CreateUniqueFile, FolderAndNameErrors)
{
    TempFolder scratch;
    write_file(scratch / "a-file", "");
    struct Case { fs::path folder; std::string_view name, want; };
    // The sv suffix keeps the NUL inside the view; a plain literal would end at it.
    const Case cases[] = {
        {scratch / "missing", "a.pdf", "No such file or directory"},
        {scratch / "a-file", "a.pdf", "Not a directory"},
        {scratch.path(), "", "not a document the app saves"},
        {scratch.path(), ".", "not a document the app saves"},
        {scratch.path(), "..", "not a document the app saves"},
        {scratch.path(), "sub/a.pdf", "not a document the app saves"},
        {scratch.path(), "a\0.pdf"sv, "not a document the app saves"},
    };
    for (const auto& [folder, name, want] : cases) {
        SCOPED_TRACE(fmt::format("{} {}", folder.string(), name.substr(0, 20)));
        EXPECT_EQ(created_name(folder, name), want);
    }
}

// The 255-byte cap with the extension kept. The stem has "é" at even offsets, so 255 - 4 = 251
// drops back to 250, and 255 - 8 = 247 (for " (1).pdf") drops to 246; with plain 'x' the full 251
// fits.
TEST(CreateUniqueFile, ANameTooLongIsShortenedKeepingItsExtensionAndNumber)
{
    TempFolder downloads;
    // 300 bytes of "é" (two bytes each): the stem is cut between characters.
    std::string stem;
    for (int i = 0; i < 150; ++i)
        stem += "\xC3\xA9";
    const std::string long_name = stem + ".pdf";
    const std::string first = created_name(downloads.path(), long_name);
    EXPECT_EQ(first, stem.substr(0, 250) + ".pdf");
    const std::string second = created_name(downloads.path(), long_name);
    EXPECT_EQ(second, stem.substr(0, 246) + " (1).pdf");
    EXPECT_LE(second.size(), 255u);
    EXPECT_TRUE(fs::exists(downloads / first));
    EXPECT_TRUE(fs::exists(downloads / second));

    EXPECT_EQ(shortened_file_name(std::string(300, 'x') + ".pdf"), std::string(251, 'x') + ".pdf");
    EXPECT_EQ(shortened_file_name("report.pdf"), "report.pdf");
    // An extension that leaves no room: the name is cut as a whole.
    EXPECT_EQ(shortened_file_name("a." + std::string(300, 'x')), "a." + std::string(253, 'x'));
    EXPECT_EQ(shortened_file_name("." + std::string(300, 'x')), "." + std::string(254, 'x'));
}

// 8 threads × 25 creates give 200 distinct files: the bare name and (1) to (199).
TEST(CreateUniqueFile, ConcurrentCreatesNeverShareAName)
{
    TempFolder downloads;
    constexpr int threads = 8, each = 25;
    std::mutex lock;
    std::vector<std::string> names;
    std::vector<std::string> errors;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < each; ++i) {
                auto got = create_unique_file(downloads.path(), "Attest.pdf");
                std::lock_guard guard(lock);
                if (got)
                    names.push_back(got->path.filename().string());
                else
                    errors.push_back(got.error().text);
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    // Meant to show the first error text if any create failed.
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), std::size_t{threads * each});
    EXPECT_EQ(std::distance(fs::directory_iterator(downloads.path()), fs::directory_iterator()), threads * each);
    EXPECT_TRUE(fs::exists(downloads / "Attest (199).pdf"));
}

// The header value is percent-decoded and reduced to its last path segment, with both "/" and "\"
// counted as separators. NUL, CR, LF, ':' and '?' are dropped and an invalid byte becomes U+FFFD.
// The extension is lowercased. Raw non-ASCII or raw control bytes in the header, a missing header,
// ".." and an executable extension are refused.
TEST(SaveDownloadFile, FromHeaderToFile)
{
    TempFolder downloads;
    struct Case { std::optional<std::string_view> header; std::string_view want; };
    const Case cases[] = {
        {"Attest%202024.PDF", "Attest 2024.pdf"},
        {"Attest%202024.pdf", "Attest 2024 (1).pdf"},
        {"..%2F..%2Fevil.pdf", "evil.pdf"},
        {"..%5C..%5Cevil.pdf", "evil (1).pdf"},
        {"a%00%0D%0A.pdf", "a.pdf"},
        {"%FF.pdf", "\uFFFD.pdf"},
        {"a%3A%20b%3F.txt", "a b.txt"},
        {std::nullopt, "not a document the app saves"},
        {"%2E%2E", "not a document the app saves"},
        {"setup.exe", "not a document the app saves"},
        {"\xC3\xA9.pdf", "not a document the app saves"},
        {"a\r\n.pdf", "not a document the app saves"},
    };
    for (const auto& [header, want] : cases) {
        SCOPED_TRACE(header ? std::string(*header) : "(missing)");
        auto got = save_download_file(downloads.path(), header, as_bytes("%PDF-1.7"));
        if (!got) {
            EXPECT_EQ(got.error().text, want);
            continue;
        }
        EXPECT_EQ(got->parent_path(), downloads.path());
        EXPECT_EQ(got->filename().string(), want);
        EXPECT_EQ(read_file(*got), "%PDF-1.7");
    }
    // Only the saved files are there: nothing landed above the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(downloads.path()), fs::directory_iterator()), 7);
    EXPECT_FALSE(fs::exists(downloads.path().parent_path() / "evil.pdf"));
}

TEST(SaveDownloadFile, NameIsCheckedBeforeTheFolder)
{
    // The name is judged first: "report" is refused even with no folder, while "report.pdf" then
    // fails only for the missing folder.
    EXPECT_EQ(save_download_file(std::nullopt, "report", {}).error().text, "not a document the app saves");
    EXPECT_EQ(save_download_file(std::nullopt, "report.pdf", {}).error().text, "no Downloads folder");
    TempFolder scratch;
    EXPECT_EQ(save_download_file(scratch / "gone", "report.pdf", {}).error().text, "No such file or directory");
}

TEST(SaveDownloadFile, WritesEveryByteWithADownloadsMode)
{
    TempFolder downloads;
    // With umask 022 the file should come out 0644; the old mask is restored before any ASSERT can
    // return.
    const mode_t mask = ::umask(022);
    // Just over 3 MiB of a repeating pattern, so any lost or reordered chunk changes the content.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    auto got = save_download_file(downloads.path(), "big.zip", as_bytes(big));
    // An empty document still creates an empty file.
    auto empty = save_download_file(downloads.path(), "empty.txt", {});
    ::umask(mask);

    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(read_file(*got), big);
    struct stat info {};
    ASSERT_EQ(::stat(got->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    ASSERT_TRUE(empty.has_value()) << empty.error().text;
    EXPECT_EQ(fs::file_size(*empty), 0u);
}

// A document of a given size whose bytes are never read unless the code
// under test reads them: an anonymous mapping, which costs memory only for
// the pages read.
class UnreadDocument {
public:
    // The mapping is read-only and private, with no swap reserved; pages never read are never
    // backed, and those read hold zeros. On failure m_bytes is MAP_FAILED and ok() is false.
    explicit UnreadDocument(std::size_t size)
        : m_size(size), m_bytes(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0))
    {
    }
    ~UnreadDocument()
    {
        // Unmaps only a mapping that was made.
        if (m_bytes != MAP_FAILED)
            ::munmap(m_bytes, m_size);
    }
    bool ok() const { return m_bytes != MAP_FAILED; }
    // Spans the whole mapping; use it only when ok() is true.
    std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(m_bytes), m_size}; }

private:
    std::size_t m_size;
    void* m_bytes;
};

// save_download_file while the process may write files of 4 KiB at most
// (RLIMIT_FSIZE): a longer write fails with EFBIG.
Result<fs::path> save_with_files_of_4_kib_at_most(const fs::path& folder, std::string_view name,
                                                  std::span<const std::uint8_t> bytes)
{
    // Keeps the current limits so they can be restored after the save.
    rlimit old {};
    if (::getrlimit(RLIMIT_FSIZE, &old) != 0)
        return fail("no file size limit to lower");
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the process.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit is lowered and the hard limit is kept, so the old soft limit can be set
    // back.
    small.rlim_cur = 4096;
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0)
        return fail("the file size limit was not lowered");
    auto saved = save_download_file(folder, name, bytes);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    return saved;
}

// The limit is on the document itself. One byte over it is refused before
// anything is made or read; one at it is saved: the file is made and written,
// here until a file size limit of 4 KiB stops the write, so that the test
// neither writes nor reads 256 MiB.
TEST(SaveDownloadFile, ADocumentOverTheLimitIsRefusedWithTheLimitsText)
{
    // The limit is 268435456 bytes (256 MiB): one byte more is refused with both numbers, and no
    // file is created.
    TempFolder downloads;
    UnreadDocument over(largest_document_bytes + 1);
    ASSERT_TRUE(over.ok());
    auto refused = save_download_file(downloads.path(), "Scan.pdf", over.bytes());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "the IPC message is too large: 268435457 bytes, at most 268435456");
    EXPECT_EQ(fs::directory_iterator(downloads.path()), fs::directory_iterator()) << "nothing was made";

    UnreadDocument at_limit(largest_document_bytes);
    ASSERT_TRUE(at_limit.ok());
    // At exactly the limit the save is attempted; it stops at the 4 KiB file limit with the
    // system's text, and the first 4096 bytes are on disk.
    auto saving = save_with_files_of_4_kib_at_most(downloads.path(), "Scan.pdf", at_limit.bytes());
    ASSERT_FALSE(saving);
    EXPECT_EQ(saving.error().text, "File too large");
    EXPECT_EQ(fs::file_size(downloads / "Scan.pdf"), 4096u);
}

// A write the system refuses: over the file size limit, the write fails with
// EFBIG, and what was written stays.
TEST(SaveDownloadFile, FailedWriteGivesTheSystemsTextAndKeepsThePart)
{
    TempFolder downloads;
    // 10000 bytes against a 4096-byte limit: the write fails and the 4096 bytes already written
    // stay.
    auto got = save_with_files_of_4_kib_at_most(downloads.path(), "big.pdf", as_bytes(std::string(10000, 'x')));

    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, "File too large");
    EXPECT_EQ(fs::file_size(downloads / "big.pdf"), 4096u);
}

// The name is the path's last element, with a trailing slash ignored; "/" and a path ending in
// ".." give an empty name. An invalid byte becomes U+FFFD, and the JSON escapes quotes.
TEST(SavedDownload, NameAndDetail)
{
    struct Case { fs::path path; std::string_view name, json; };
    const Case cases[] = {
        {"/home/u/Downloads/Attest 2024.pdf", "Attest 2024.pdf", R"({"id":3,"name":"Attest 2024.pdf"})"},
        {"/home/u/Downloads/a \"q\".pdf", "a \"q\".pdf", R"({"id":3,"name":"a \"q\".pdf"})"},
        {"/home/u/Downloads/\xFF.pdf", "\uFFFD.pdf", "{\"id\":3,\"name\":\"\uFFFD.pdf\"}"},
        {"/home/u/Downloads/été.pdf", "été.pdf", "{\"id\":3,\"name\":\"été.pdf\"}"},
        {"/home/u/Downloads/a.pdf/", "a.pdf", R"({"id":3,"name":"a.pdf"})"},
        {"/home/u/..", "", R"({"id":3,"name":""})"},
        {"/", "", R"({"id":3,"name":""})"},
    };
    for (const auto& [path, name, json] : cases) {
        SCOPED_TRACE(path.string());
        SavedDownload got = saved_download(3, path);
        EXPECT_EQ(got.id, 3u);
        EXPECT_EQ(got.name, name);
        EXPECT_EQ(saved_download_json(got), json);
    }
}

TEST(DownloadLogLines, WordForWord)
{
    EXPECT_EQ(saved_download_line("/home/u/Downloads/Attest (1).pdf"),
              "saved download: /home/u/Downloads/Attest (1).pdf");
    EXPECT_EQ(download_requested_line("https://zelmar.example/a.pdf", "/home/u/Downloads/a.pdf"),
              "download requested: https://zelmar.example/a.pdf -> /home/u/Downloads/a.pdf");

    struct Case { std::optional<fs::path> path; bool success; std::string_view want; };
    const Case cases[] = {
        {std::nullopt, false, R"(download finished: https://z.example/a -> None, success=false)"},
        {fs::path("/d/a.pdf"), true, R"(download finished: https://z.example/a -> Some("/d/a.pdf"), success=true)"},
        {fs::path(R"(/d/a "b" \c.pdf)"), true,
         R"(download finished: https://z.example/a -> Some("/d/a \"b\" \\c.pdf"), success=true)"},
        {fs::path("/d/a\nb\tc\x1b.pdf"), true,
         R"(download finished: https://z.example/a -> Some("/d/a\nb\tc\u{1b}.pdf"), success=true)"},
        {fs::path("/d/été's.pdf"), false, R"(download finished: https://z.example/a -> Some("/d/été's.pdf"), success=false)"},
    };
    for (const auto& [path, success, want] : cases) {
        SCOPED_TRACE(want);
        EXPECT_EQ(download_finished_line("https://z.example/a", path, success), want);
    }
}

}  // namespace
}  // namespace zelmar::bridge
