/*
 * Tests the file logger: the one-line record format and its escaping of control and invalid bytes,
 * the paths of the live and rotated logs, echoing to a pipe that stands in for standard error,
 * rotation past one mebibyte with three generations kept, and what happens when the path is
 * missing, a folder, a FIFO, a device or a link. FileLoggerTest gives each test a temporary
 * folder, a log path two folders deep and an Echo pipe. open_logger wires in the echo and a fixed
 * clock, so every line starts with the same stamp. The last test installs the process-wide logger
 * in a child process.
 */
#include "core/file_logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/fifo.h"
#include "fakes/scoped_env.h"
#include "fakes/temp_folder.h"

namespace zelmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_view_literals;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::write_file;

// Matches one whole line: a UTC stamp to the second, a level padded to five characters, a space,
// then any text without a newline.
const std::regex line_pattern(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (ERROR|WARN |INFO ) [^\n]*\n)");

// 2025-03-07T09:04:05Z
std::chrono::system_clock::time_point fixed_time()
{
    // Whole seconds only, so each formatted stamp is exact and can be compared as text.
    return std::chrono::sys_days{std::chrono::year{2025} / 3 / 7} + 9h + 4min + 5s;
}

void append_bytes(const fs::path& path, std::size_t count, char fill)
{
    // Appending puts the bytes after what the logger has already written, as another writer of the
    // same file would.
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << std::string(count, fill);
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the newline, so it is put back to compare whole lines; a last line that had
    // none gains one.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line + "\n");
    return lines;
}

// A pipe that stands in for standard error.
class Echo {
public:
    Echo()
    {
        int fds[2];
        // Both ends are non-blocking, so take() returns at once on an empty pipe, and a write the
        // buffer cannot hold fails instead of hanging the test.
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            std::abort();
        m_read = fds[0];
        m_write = fds[1];
    }
    ~Echo()
    {
        ::close(m_read);
        ::close(m_write);
    }
    int fd() const { return m_write; }
    // Reads until read returns 0 or fails; on the empty non-blocking pipe that happens at once, so
    // take() returns everything echoed so far and leaves the pipe empty.
    std::string take()
    {
        std::string all;
        char buffer[4096];
        for (ssize_t n; (n = ::read(m_read, buffer, sizeof buffer)) > 0;)
            all.append(buffer, static_cast<std::size_t>(n));
        return all;
    }

private:
    int m_read = -1;
    int m_write = -1;
};

class FileLoggerTest : public ::testing::Test {
protected:
    std::unique_ptr<FileLogger> open_logger(const fs::path& path)
    {
        FileLogger::Options options;
        options.echo_fd = m_echo.fd();
        options.clock = fixed_time;
        return FileLogger::open(path, options);
    }

    static void info(FileLogger& logger, std::string_view message)
    {
        // Every record in these tests uses the same target, so only the level and message vary.
        logger.log(log::Record{log::Level::Info, "zelmar_desktop", message});
    }

    TempFolder m_tmp;
    // Two levels below the temporary folder, so the logs folder does not exist until the logger is
    // opened.
    fs::path m_path = m_tmp / "logs" / "zelmar.log";
    Echo m_echo;
};

TEST(FileLogLine, HasTimeLevelAndMessage)
{
    struct Case {
        log::Level level;
        std::string_view message, want;
    };
    const Case cases[] = {
        {log::Level::Error, "disk full", "2025-03-07T09:04:05Z ERROR disk full\n"},
        {log::Level::Warn, "reader gone", "2025-03-07T09:04:05Z WARN  reader gone\n"},
        {log::Level::Info, "updates: up to date", "2025-03-07T09:04:05Z INFO  updates: up to date\n"},
        {log::Level::Info, "", "2025-03-07T09:04:05Z INFO  \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Level names are padded to five characters, so WARN and INFO are followed by two spaces;
        // an empty message still ends with the newline.
        EXPECT_EQ(format_log_line(fixed_time(), c.level, c.message), c.want);
    }
    // Whole seconds, in UTC, with leading zeros.
    EXPECT_EQ(format_log_line(std::chrono::sys_days{std::chrono::year{2024} / 12 / 31} + 23h + 59min + 59s + 999ms,
                              log::Level::Error, "x"),
              "2024-12-31T23:59:59Z ERROR x\n");
}

TEST(FileLogLine, OneRecordIsOneLineWhateverItsMessageHolds)
{
    struct Case {
        std::string_view message, want;
    };
    const Case cases[] = {
        // What a service's error text could hold to forge a record of its own.
        {"notification 7 failed: x\n2026-01-01T00:00:00Z ERROR forged line",
         "notification 7 failed: x\\n2026-01-01T00:00:00Z ERROR forged line"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {"nul\0, bell\a, escape\x1b[2J, delete\x7f"sv,
         "nul\\x00, bell\\x07, escape\\x1b[2J, delete\\x7f"},
        // C1 controls, and the separators that editors end lines at.
        {"next line\xC2\x85, csi\xC2\x9B, line\xE2\x80\xA8, paragraph\xE2\x80\xA9",
         "next line\\u0085, csi\\u009b, line\\u2028, paragraph\\u2029"},
        // Bytes that are no UTF-8 keep the file UTF-8 text.
        {"cut \xC3 and \xFF\xFE", "cut \\xc3 and \\xff\\xfe"},
        // Text that is none of these is written as it is.
        {"\xC3\x89mile Dubois \xE2\x82\xAC \xF0\x9F\x98\x80 C:\\path \\n {}",
         "\xC3\x89mile Dubois \xE2\x82\xAC \xF0\x9F\x98\x80 C:\\path \\n {}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string line = format_log_line(fixed_time(), log::Level::Warn, c.message);
        EXPECT_EQ(line, fmt::format("2025-03-07T09:04:05Z WARN  {}\n", c.want));
        // Exactly one newline, the closing one, whatever the message holds.
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    }
}

TEST(FileLogPaths, RotatedNamesAppendTheNumber)
{
    // The generation number is appended to the whole file name, and the extension is kept.
    EXPECT_EQ(rotated_log_path("zelmar.log", 1), fs::path("zelmar.log.1"));
    EXPECT_EQ(rotated_log_path("/home/u/.local/share/Zelmar/logs/zelmar.log", 2),
              fs::path("/home/u/.local/share/Zelmar/logs/zelmar.log.2"));
}

TEST(FileLogPaths, LogLivesInTheProductFolderElseInTheTemporaryFolder)
{
    TempFolder runtime;
    ScopedEnv env;
    // The runtime folder is real, so the fallback path has somewhere to point.
    env.set("XDG_DATA_HOME", "/x/data").set("XDG_RUNTIME_DIR", runtime.path().string());
    EXPECT_EQ(log_file_path(), fs::path("/x/data/Zelmar/logs/zelmar.log"));
    // With neither XDG_DATA_HOME nor HOME there is no product folder, so the log goes directly
    // into XDG_RUNTIME_DIR.
    env.unset("XDG_DATA_HOME").unset("HOME");
    EXPECT_EQ(log_file_path(), runtime / "zelmar.log");
}

TEST_F(FileLoggerTest, WritesEachLineToTheFileAndTheEcho)
{
    // Only the echo is set, so the real clock is used and the lines are checked by pattern alone.
    auto logger = FileLogger::open(m_path, {.echo_fd = m_echo.fd()});
    logger->log({log::Level::Error, "zelmar_desktop", "first"});
    logger->log({log::Level::Warn, "zelmar_desktop::workstation::watcher", "second"});
    info(*logger, "third");

    std::string file = read_file(m_path);
    auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), 3u) << file;
    for (const auto& line : lines)
        EXPECT_TRUE(std::regex_match(line, line_pattern)) << line;
    EXPECT_TRUE(lines[0].ends_with(" ERROR first\n"));
    EXPECT_TRUE(lines[1].ends_with(" WARN  second\n"));
    EXPECT_TRUE(lines[2].ends_with(" INFO  third\n"));
    // The echo receives the same bytes as the file, in the same order.
    EXPECT_EQ(m_echo.take(), file);
    // The log file is readable and writable by its owner only.
    EXPECT_EQ(fs::status(m_path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FileLoggerTest, DropsDebugAndTrace)
{
    auto logger = open_logger(m_path);
    // Only Info and above are enabled; lower records are neither written nor echoed.
    EXPECT_FALSE(logger->enabled(log::Level::Debug));
    EXPECT_FALSE(logger->enabled(log::Level::Trace));
    EXPECT_TRUE(logger->enabled(log::Level::Info));
    logger->log({log::Level::Debug, "zelmar_desktop", "debug"});
    logger->log({log::Level::Trace, "tao", "trace"});
    EXPECT_EQ(read_file(m_path), "");
    EXPECT_EQ(m_echo.take(), "");
}

TEST_F(FileLoggerTest, RotatesOnlyPastOneMebibyte)
{
    struct Case {
        std::size_t size;
        bool rotates;
    };
    // 1048576 bytes do not rotate but one byte more does, so the limit is strictly greater than.
    for (auto [size, rotates] : {Case{1'048'576, false}, Case{1'048'577, true}}) {
        SCOPED_TRACE(size);
        TempFolder tmp;
        fs::path path = tmp / "zelmar.log";
        write_file(path, std::string(size, 'x'));
        auto logger = open_logger(path);
        info(*logger, "next");
        std::string line = "2025-03-07T09:04:05Z INFO  next\n";
        if (rotates) {
            EXPECT_EQ(read_file(path), line);
            // The rotated file is the old file unchanged: exactly its old size, without the new
            // line.
            EXPECT_EQ(fs::file_size(rotated_log_path(path, 1)), size);
        } else {
            EXPECT_EQ(fs::file_size(path), size + line.size());
            EXPECT_FALSE(fs::exists(rotated_log_path(path, 1)));
        }
        // One rotation only renames to .1 and never goes further.
        EXPECT_FALSE(fs::exists(rotated_log_path(path, 2)));
    }
}

TEST_F(FileLoggerTest, KeepsThreeGenerations)
{
    auto logger = open_logger(m_path);
    // Each round another writer fills the live file past the limit (the size
    // is asked of the system, so its bytes count), then one record arrives.
    for (char round : {'A', 'B', 'C'}) {
        // log_rotation_size plus one puts the live file just past the limit before each record.
        append_bytes(m_path, log_rotation_size + 1, round);
        info(*logger, std::string(1, round));
    }
    // Traced through the rounds: at A the filler moves to .1 and A's record starts a fresh file;
    // at B that file, now with B filler, becomes .1 and the filler-only file becomes .2; at C the
    // filler-only file is dropped. Only three names remain.
    EXPECT_EQ(read_file(m_path), "2025-03-07T09:04:05Z INFO  C\n");
    std::string first = read_file(rotated_log_path(m_path, 1));
    std::string second = read_file(rotated_log_path(m_path, 2));
    EXPECT_TRUE(first.starts_with("2025-03-07T09:04:05Z INFO  B\nCCC"));
    EXPECT_TRUE(second.starts_with("2025-03-07T09:04:05Z INFO  A\nBBB"));
    std::set<fs::path> names;
    for (const auto& entry : fs::directory_iterator(m_path.parent_path()))
        names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<fs::path>{"zelmar.log", "zelmar.log.1", "zelmar.log.2"}));
}

TEST_F(FileLoggerTest, MakesTheFolderAtInstallationOnly)
{
    auto logger = open_logger(m_path);
    EXPECT_TRUE(fs::exists(m_path));

    // The folder vanishes while the program runs; the next rotation cannot
    // reopen the file, and the folder is not made again.
    append_bytes(m_path, log_rotation_size + 1, 'x');
    fs::remove_all(m_path.parent_path());
    info(*logger, "after");
    EXPECT_FALSE(fs::exists(m_path.parent_path()));
    // The file's lines are lost, but the echo still carries the record.
    EXPECT_EQ(m_echo.take(), "2025-03-07T09:04:05Z INFO  after\n");

    // A later record leaves the folder unmade too, and the echo keeps working.
    info(*logger, "still");
    EXPECT_FALSE(fs::exists(m_path.parent_path()));
    EXPECT_EQ(m_echo.take(), "2025-03-07T09:04:05Z INFO  still\n");
}

TEST_F(FileLoggerTest, AFolderInPlaceOfTheFileOnlyLosesTheFileLines)
{
    // The log path itself is made a folder, so opening it as a file fails.
    fs::create_directories(m_path);
    auto logger = open_logger(m_path);
    info(*logger, "lost in the file");
    logger->flush();
    // The logger's own warning comes first, giving the path and the system's error text, and then
    // the record.
    EXPECT_EQ(m_echo.take(), fmt::format("2025-03-07T09:04:05Z WARN  the log file {} is not used: Is a directory; the "
                                         "log goes to standard error only\n"
                                         "2025-03-07T09:04:05Z INFO  lost in the file\n",
                                         m_path.string()));
    EXPECT_TRUE(fs::is_directory(m_path));

    // Every record tries again, so the file is back once the way is clear.
    fs::remove(m_path);
    info(*logger, "found");
    EXPECT_EQ(read_file(m_path), "2025-03-07T09:04:05Z INFO  found\n");
}

TEST_F(FileLoggerTest, APathThatIsNoRegularFileIsRefusedAtOnceAndTheEchoSaysSo)
{
    fs::create_directories(m_path.parent_path());
    const fs::path fifo = m_tmp / "fifo";
    ASSERT_TRUE(testing::make_fifo(fifo));
    struct Case {
        std::string_view scene;
        std::function<void()> make;
        bool reader;  // someone reads the FIFO all along, so opening it to write would succeed
    };
    const Case cases[] = {
        {"a FIFO", [&] { ASSERT_TRUE(testing::make_fifo(m_path)); }, false},
        {"a FIFO with a reader", [&] { ASSERT_TRUE(testing::make_fifo(m_path)); }, true},
        {"a link to a FIFO with a reader", [&] { fs::create_symlink(fifo, m_path); }, true},
        {"a link to a device", [&] { fs::create_symlink("/dev/null", m_path); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scene);
        fs::remove(m_path);
        c.make();
        // A non-blocking open for reading succeeds at once even with no writer, and while it stays
        // open, opening the FIFO for writing would succeed rather than block.
        const int reader = c.reader ? ::open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        ASSERT_EQ(reader >= 0, c.reader);
        // The logger runs on another thread so the test can tell whether opening the path blocks,
        // as a FIFO opened for writing without a reader does.
        auto logging = std::async(std::launch::async, [&] {
            auto logger = open_logger(m_path);
            info(*logger, "first");
            info(*logger, "second");
            return m_echo.take();
        });
        // No result within five seconds counts as the logger waiting on the path.
        const bool waited = logging.wait_for(5s) != std::future_status::ready;
        // When it waits, a reader comes, so that the open that waits for one
        // ends; it stays until the writes are done.
        const int late = waited ? ::open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        const std::string echoed = logging.get();
        if (late >= 0)
            ::close(late);
        char buffer[64];
        // With the logger gone, reading gives 0 or fails when nothing was written, so got stays at
        // or below zero unless a record reached the FIFO.
        const ssize_t got = reader >= 0 ? ::read(reader, buffer, sizeof buffer) : 0;
        if (reader >= 0)
            ::close(reader);
        // Asserted only after the thread is joined and the descriptors are closed, so a failure
        // leaves nothing open behind.
        ASSERT_FALSE(waited) << "the logger waits on the path";
        EXPECT_EQ(echoed, fmt::format("2025-03-07T09:04:05Z WARN  the log file {} is not used: not a regular file; "
                                      "the log goes to standard error only\n"
                                      "2025-03-07T09:04:05Z INFO  first\n"
                                      "2025-03-07T09:04:05Z INFO  second\n",
                                      m_path.string()));
        EXPECT_LE(got, 0) << "nothing reaches the FIFO";
    }
}

TEST_F(FileLoggerTest, TheLogLivesWhereLinksLeadIt)
{
    // The product folder moved to another disk, the logs folder apart again,
    // the file itself elsewhere: each a link, each followed.
    const fs::path disk = m_tmp / "disk";
    struct Case {
        std::string_view scene;
        fs::path written;
        std::function<void()> make;
    };
    const fs::path product = m_tmp / "Zelmar";
    const fs::path path = product / "logs" / "zelmar.log";
    // Each case makes one part of the path a link into disk; written is where the record must
    // land.
    const Case cases[] = {
        {"the product folder", disk / "Zelmar" / "logs" / "zelmar.log",
         [&] {
             fs::create_directories(disk / "Zelmar");
             fs::create_directory_symlink(disk / "Zelmar", product);
         }},
        {"the logs folder", disk / "logs" / "zelmar.log",
         [&] {
             fs::create_directories(disk / "logs");
             fs::create_directories(product);
             fs::create_directory_symlink(disk / "logs", product / "logs");
         }},
        {"the file", disk / "zelmar.log",
         [&] {
             write_file(disk / "zelmar.log", "");
             fs::create_directories(product / "logs");
             fs::create_symlink(disk / "zelmar.log", path);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scene);
        // Both trees are cleared so each case starts from nothing.
        fs::remove_all(product);
        fs::remove_all(disk);
        c.make();
        auto logger = open_logger(path);
        info(*logger, "through the link");
        EXPECT_EQ(read_file(c.written), "2025-03-07T09:04:05Z INFO  through the link\n");
        EXPECT_EQ(m_echo.take(), "2025-03-07T09:04:05Z INFO  through the link\n");
        // fs::status follows links, so this is the real folder. In the file case the test made
        // that folder itself, and its access must still end up owner-only.
        EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::mask, fs::perms::owner_all)
            << "the folder that holds the log is the user's alone";
    }
}

TEST_F(FileLoggerTest, ConcurrentWritersGiveWholeLines)
{
    // Empty options: no echo, so only the file is checked.
    auto logger = FileLogger::open(m_path, {});
    constexpr int threads = 8;
    constexpr int per_thread = 300;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i)
                info(*logger, fmt::format("writer {} line {} {}", t, i, std::string(200, 'a' + t)));
        });
    }
    for (auto& worker : workers)
        worker.join();

    auto lines = lines_of(read_file(m_path));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * per_thread));
    std::set<std::string> seen;
    // The first 27 characters are the stamp, a space, the padded level and its space. The
    // back-reference makes the 200 letters all one letter, and the next check ties that letter to
    // the writer number.
    const std::regex message(R"(.{27}writer (\d) line (\d+) ([a-h])\3{199}\n)");
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, message)) << line;
        EXPECT_EQ(m[3].str()[0], 'a' + std::stoi(m[1].str()));
        seen.insert(m[1].str() + "/" + m[2].str());
    }
    // Every writer and line pair appears once, so no record was lost or doubled.
    EXPECT_EQ(seen.size(), lines.size());
}

TEST(InitFileLogger, InstallsOnceAndLetsInfoThrough)
{
    // The threadsafe style re-runs the test binary for the child instead of forking a process that
    // may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempFolder tmp;
    // In a child process, since the facade takes one logger per process.
    EXPECT_EXIT(
        {
            init_file_logger(tmp / "first" / "zelmar.log", StderrEcho::Off);
            init_file_logger(tmp / "second" / "zelmar.log", StderrEcho::Off);
            log::info("zelmar_desktop", "hello {}", 1);
            log::debug("zelmar_desktop", "not written");
            bool ok = log::max_level() == log::LevelFilter::Info &&
                      read_file(tmp / "first" / "zelmar.log").ends_with(" INFO  hello 1\n") &&
                      read_file(tmp / "second" / "zelmar.log").empty();
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zelmar
