/*
 * Checks the file helpers against the real file system. Whole and bounded reads refuse anything
 * but regular files, and folders and files are made for the user alone. Renames and removals leave
 * other entries alone, atomic writes leave one file and no leftovers, temporaries of ended writers
 * are cleaned up, and links are followed. Errors are compared by their text, which for system
 * failures is the system's own message. The last test runs in a child process as an unprivileged
 * user.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/ended_process.h"
#include "fakes/fifo.h"
#include "fakes/recording_logger.h"
#include "fakes/temp_folder.h"

namespace zelmar {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// The bytes include a NUL and 0xFF, so nothing may stop at them or change them.
TEST(Files, ReadGivesTheBytesOrTheSystemsText)
{
    TempFolder folder;
    const std::string bytes("a\0b\xFF", 4);
    ASSERT_TRUE(write_whole_file_atomically(folder / "f", bytes));
    EXPECT_EQ(read_whole_file(folder / "f").value(), bytes);
    EXPECT_EQ(read_whole_file(folder / "missing").error().text, "No such file or directory");
    EXPECT_EQ(read_whole_file(folder.path()).error().text, "Is a directory");
}

// A FIFO blocks an open until a writer comes, and /dev/zero never ends. unless_it_waits_on gives
// nothing when the read waits on the FIFO, so each path must be refused at once.
TEST(Files, ReadRefusesAnythingButARegularFileWithoutWaitingOnIt)
{
    TempFolder folder;
    const auto fifo = folder / "settings.json";
    ASSERT_TRUE(testing::make_fifo(fifo));
    for (const fs::path& path : {fifo, fs::path("/dev/zero"), fs::path("/dev/null")}) {
        SCOPED_TRACE(path.string());
        auto got = testing::unless_it_waits_on(fifo, [&] { return read_whole_file(path); });
        ASSERT_TRUE(got) << "the read waits";
        ASSERT_FALSE(*got);
        EXPECT_EQ(got->error().text, "not a regular file");
    }
}

// Returns the permission bits of the path itself, with links not followed, and 0 when the path
// cannot be examined.
unsigned mode_of(const fs::path& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// create_private_folders gives mode 0700 to each folder it makes and to the one it is asked for;
// folders above that already existed keep their mode. make_private_file makes an empty 0600 file,
// or narrows an existing one to 0600 without emptying it.
TEST(Files, PrivateFoldersAndFilesAreTheUsersAlone)
{
    TempFolder folder;
    fs::create_directory(folder / "share");
    ::chmod((folder / "share").c_str(), 0755);
    ASSERT_TRUE(create_private_folders(folder / "share" / "Zelmar" / "logs"));
    EXPECT_EQ(mode_of(folder / "share"), 0755u) << "a folder above that was there stays as it was";
    EXPECT_EQ(mode_of(folder / "share" / "Zelmar"), 0700u);
    EXPECT_EQ(mode_of(folder / "share" / "Zelmar" / "logs"), 0700u);
    // One made by an earlier version, open to all.
    ::chmod((folder / "share" / "Zelmar").c_str(), 0755);
    ASSERT_TRUE(create_private_folders(folder / "share" / "Zelmar"));
    EXPECT_EQ(mode_of(folder / "share" / "Zelmar"), 0700u);
    ASSERT_TRUE(write_whole_file_atomically(folder / "a-file", "x"));
    // A file in the path is an error, not a folder to make.
    EXPECT_EQ(create_private_folders(folder / "a-file" / "Zelmar").error().text, "Not a directory");

    const auto cookies = folder / "share" / "cookies.sqlite";
    ASSERT_TRUE(make_private_file(cookies));
    EXPECT_EQ(mode_of(cookies), 0600u);
    EXPECT_EQ(read_whole_file(cookies).value(), "") << "made empty";
    // The file is rewritten open to others, mode 0644, so that the narrowing can be seen.
    ASSERT_TRUE(write_whole_file_atomically(cookies, "SQLite format 3", 0644));
    ASSERT_TRUE(make_private_file(cookies));
    EXPECT_EQ(mode_of(cookies), 0600u);
    EXPECT_EQ(read_whole_file(cookies).value(), "SQLite format 3") << "kept as it was";
    // A link at the name is not followed.
    const unsigned before = mode_of(folder / "a-file");
    fs::create_symlink(folder / "a-file", folder / "link");
    // The link is refused, and the mode of the file behind it stays as it was.
    EXPECT_FALSE(make_private_file(folder / "link"));
    EXPECT_EQ(mode_of(folder / "a-file"), before);
}

// A million-byte file with one marked byte near its end checks that every byte arrives in place.
// An empty file reads as an empty string, not as an error.
TEST(Files, ReadTakesFilesOfAnySize)
{
    TempFolder folder;
    std::string big(1'000'003, 'x');
    big[999'999] = 'y';
    ASSERT_TRUE(write_whole_file_atomically(folder / "big", big));
    EXPECT_EQ(read_whole_file(folder / "big").value(), big);
    ASSERT_TRUE(write_whole_file_atomically(folder / "empty", ""));
    EXPECT_EQ(read_whole_file(folder / "empty").value(), "");
    // Files that report no size still read to their end.
    EXPECT_NE(read_whole_file("/proc/self/status").value().find("Pid:"), std::string::npos);
}

// The limit is inclusive: 10 bytes pass a limit of 10 and fail one of 9. /proc files report size 0
// and are still refused when larger.
TEST(Files, ABoundedReadRefusesALargerFileEvenOneThatReportsNoSize)
{
    TempFolder folder;
    ASSERT_TRUE(write_whole_file_atomically(folder / "f", "0123456789"));
    EXPECT_EQ(read_file_up_to(folder / "f", 10).value(), "0123456789");
    EXPECT_EQ(read_file_up_to(folder / "f", 9).error().text, "larger than 9 bytes");
    EXPECT_EQ(read_file_up_to("/proc/self/status", 10).error().text, "larger than 10 bytes");
    EXPECT_EQ(read_file_up_to(folder / "missing", 10).error().text, "No such file or directory");
}

// rename_durably never replaces an entry already at the new name, and it keeps the old file in
// that case. remove_file_durably treats a missing name as done.
TEST(Files, ARenameOrRemovalThatMustLastTakesNothingElse)
{
    TempFolder folder;
    testing::write_file(folder / "ledger", "kept");
    testing::write_file(folder / "taken", "other");
    EXPECT_EQ(rename_durably(folder / "ledger", folder / "taken").error().text, "File exists");
    EXPECT_EQ(testing::read_file(folder / "taken"), "other");
    ASSERT_TRUE(rename_durably(folder / "ledger", folder / "aside"));
    EXPECT_EQ(testing::read_file(folder / "aside"), "kept");
    EXPECT_FALSE(fs::exists(folder / "ledger"));

    // A link is removed, never what it leads to; nothing there is no failure.
    fs::create_symlink(folder / "aside", folder / "link");
    ASSERT_TRUE(remove_file_durably(folder / "link"));
    EXPECT_FALSE(fs::is_symlink(folder / "link"));
    EXPECT_EQ(testing::read_file(folder / "aside"), "kept");
    ASSERT_TRUE(remove_file_durably(folder / "link"));
    EXPECT_EQ(remove_file_durably(folder / "aside" / "x").error().text, "Not a directory");
}

// A process of its own that holds the file's lock (flock) until it is
// destroyed: a writer in another process, container or host as the folder
// sees it.
class LockHolder {
public:
    // One pipe carries the child's report of whether it took the lock. The other keeps the child
    // waiting: its read returns only when the parent's write end closes. If a pipe cannot be made,
    // the holder holds nothing. The child ends with _exit so that it runs none of the test
    // framework's exit handlers.
    explicit LockHolder(const fs::path& file)
    {
        int locked[2];
        int release[2];
        if (::pipe(locked) != 0 || ::pipe(release) != 0)
            return;
        m_child = ::fork();
        if (m_child == 0) {
            ::close(locked[0]);
            ::close(release[1]);
            const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
            char byte = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 1 : 0;
            if (::write(locked[1], &byte, 1) != 1)
                ::_exit(1);
            // Until the test closes its end.
            (void)::read(release[0], &byte, 1);
            ::_exit(0);
        }
        ::close(locked[1]);
        ::close(release[0]);
        m_release = release[1];
        char byte = 0;
        // The holder holds the lock only if the fork worked and the child wrote 1. A child that
        // could not open or lock the file sends 0, and one that died sends nothing.
        m_holds = m_child > 0 && ::read(locked[0], &byte, 1) == 1 && byte == 1;
        ::close(locked[0]);
    }
    // The release end is closed before waitpid. Waiting first would block forever on a child that
    // is waiting for that close.
    ~LockHolder()
    {
        if (m_release >= 0)
            ::close(m_release);
        if (m_child > 0)
            ::waitpid(m_child, nullptr, 0);
    }
    bool holds() const { return m_holds; }

private:
    pid_t m_child = -1;
    int m_release = -1;
    bool m_holds = false;
};

TEST(Files, OnlyTheTemporaryFilesOfEndedWritesOfThatFileAreRemoved)
{
    TempFolder folder;
    const long ended = testing::ended_process_id();
    // The parent runs for as long as the test does, so its id names a live process.
    const long running = ::getppid();
    const std::string own = std::to_string(::getpid());
    const std::string gone = std::to_string(ended);
    testing::write_file(folder / "zelmar-desktop", "the program");
    // Who holds the file's lock: a writer in another process, one through
    // another open of the file here, or none.
    enum class Held { No, ByAnotherProcess, ByAnotherOpenFile };
    struct Case {
        std::string name;
        bool removed;
        Held held = Held::No;
    };
    const Case cases[] = {
        {"zelmar-desktop." + gone + "-0.tmp", true},
        {"zelmar-desktop." + gone + "-17.tmp", true},
        // The process of the name runs here, but no writer holds the file:
        // a killed writer's id given to another process.
        {"zelmar-desktop." + std::to_string(running) + "-0.tmp", true},
        // Still being written: by a process whose id means nothing here (a
        // container's, another host's), or here; and this process's own.
        {"zelmar-desktop." + gone + "-3.tmp", false, Held::ByAnotherProcess},
        {"zelmar-desktop." + gone + "-4.tmp", false, Held::ByAnotherOpenFile},
        {"zelmar-desktop." + own + "-0.tmp", false},
        // Not of the pattern, or of another file's.
        {"zelmar-desktop", false},
        {"zelmar-desktop.tmp", false},
        {"zelmar-desktop." + gone + ".tmp", false},
        {"zelmar-desktop." + gone + "-0.tmp~", false},
        {"zelmar-desktop." + gone + "-x.tmp", false},
        {"zelmar-desktop." + gone + "-0.TMP", false},
        {"zelmar-desktop.bak." + gone + "-0.tmp", false},
        {"zelmar-desktop-old." + gone + "-0.tmp", false},
        {"other." + gone + "-0.tmp", false},
        {"xzelmar-desktop." + gone + "-0.tmp", false},
    };
    std::vector<std::unique_ptr<LockHolder>> processes;
    std::vector<UniqueFd> open_files;
    for (const auto& c : cases) {
        if (c.name == "zelmar-desktop")
            continue;
        testing::write_file(folder / c.name, "left");
        if (c.held == Held::ByAnotherProcess) {
            processes.push_back(std::make_unique<LockHolder>(folder / c.name));
            ASSERT_TRUE(processes.back()->holds());
        } else if (c.held == Held::ByAnotherOpenFile) {
            // flock locks belong to an open file description, so this second open in the same
            // process still counts as a writer holding the file.
            open_files.emplace_back(::open((folder / c.name).c_str(), O_WRONLY | O_CLOEXEC));
            ASSERT_EQ(::flock(open_files.back().get(), LOCK_EX), 0);
        }
    }
    // A link or a folder of that name is no file of ours.
    fs::create_symlink(folder / "zelmar-desktop", folder / ("zelmar-desktop." + gone + "-1.tmp"));
    fs::create_directory(folder / ("zelmar-desktop." + gone + "-2.tmp"));

    EXPECT_EQ(remove_stale_temporaries(folder / "zelmar-desktop"), 3u);
    for (const auto& [name, removed, held] : cases) {
        SCOPED_TRACE(name);
        // symlink_status is used so that a link counts as existing wherever it is.
        EXPECT_EQ(fs::exists(fs::symlink_status(folder / name)), !removed);
    }
    EXPECT_TRUE(fs::is_symlink(folder / ("zelmar-desktop." + gone + "-1.tmp")));
    EXPECT_TRUE(fs::is_directory(folder / ("zelmar-desktop." + gone + "-2.tmp")));
    EXPECT_EQ(testing::read_file(folder / "zelmar-desktop"), "the program");
    // A second pass finds nothing left, and a missing folder gives 0 rather than an error.
    EXPECT_EQ(remove_stale_temporaries(folder / "zelmar-desktop"), 0u);
    EXPECT_EQ(remove_stale_temporaries(folder / "missing" / "zelmar-desktop"), 0u);

    // Once their writers let go, they are leftovers like the others.
    processes.clear();
    open_files.clear();
    EXPECT_EQ(remove_stale_temporaries(folder / "zelmar-desktop"), 2u);
    EXPECT_FALSE(fs::exists(folder / ("zelmar-desktop." + gone + "-3.tmp")));
    EXPECT_FALSE(fs::exists(folder / ("zelmar-desktop." + gone + "-4.tmp")));
}

// A shorter write after a long one must leave only the new bytes and the given mode. A write into
// a missing folder fails without leaving a temporary file behind.
TEST(Files, AtomicWriteReplacesTheFileAndLeavesNothingElse)
{
    TempFolder folder;
    ASSERT_TRUE(write_whole_file_atomically(folder / "f", std::string(100000, 'x')));
    ASSERT_TRUE(write_whole_file_atomically(folder / "f", "short", 0600));
    EXPECT_EQ(read_whole_file(folder / "f").value(), "short");
    struct stat st {};
    ASSERT_EQ(::stat((folder / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(write_whole_file_atomically(folder / "no" / "f", "x").error().text, "No such file or directory");
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(folder.path()))
        left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<fs::path>{"f"});
}

// A watcher of the folder sees the file written once, by the rename, and
// nothing written to it after: the lock the temporary file keeps until then
// is held by a read-only open.
TEST(Files, AnAtomicWriteIsOneWriteOfTheFileToAWatcherOfItsFolder)
{
    TempFolder folder;
    UniqueFd watcher(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watcher);
    ASSERT_GE(::inotify_add_watch(watcher.get(), folder.path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    ASSERT_TRUE(write_whole_file_atomically(folder / "settings.json", "{}"));

    std::vector<std::string> seen;
    alignas(inotify_event) char buffer[4096];
    // The watch is non-blocking, so this read takes only the events already queued. Records vary
    // in length, each taking sizeof(inotify_event) plus its name's length, and events under any
    // other name are skipped.
    const ssize_t got = ::read(watcher.get(), buffer, sizeof buffer);
    for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && std::string_view(event->name) == "settings.json")
            seen.push_back(event->mask & IN_MOVED_TO ? "moved to" : "closed after writing");
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    EXPECT_EQ(seen, std::vector<std::string>{"moved to"});
}

// A data folder that is a link to a folder elsewhere is used through the link: the link stays, and
// the folder it leads to becomes 0700.
TEST(Files, AFolderThatIsALinkIsFollowed)
{
    TempFolder folder;
    const fs::path disk = folder / "other-disk" / "Zelmar";
    fs::create_directories(disk);
    ::chmod(disk.c_str(), 0755);
    fs::create_directory(folder / "share");
    fs::create_directory_symlink(disk, folder / "share" / "Zelmar");

    ASSERT_TRUE(create_private_folders(folder / "share" / "Zelmar"));
    ASSERT_TRUE(create_private_folders(folder / "share" / "Zelmar" / "logs"));
    EXPECT_TRUE(fs::is_symlink(folder / "share" / "Zelmar")) << "the link stays";
    EXPECT_EQ(mode_of(disk), 0700u) << "the folder it leads to is the user's data folder";
    EXPECT_EQ(mode_of(disk / "logs"), 0700u);
    ASSERT_TRUE(write_whole_file_atomically(folder / "share" / "Zelmar" / "f", "through the link"));
    EXPECT_EQ(read_whole_file(disk / "f").value(), "through the link");

    // A link that leads nowhere, or to a file, is no folder.
    fs::create_directory_symlink(folder / "gone", folder / "share" / "dangling");
    // A link that leads nowhere is reported as missing, and nothing is created.
    EXPECT_EQ(create_private_folders(folder / "share" / "dangling").error().text, "No such file or directory");
    ASSERT_TRUE(write_whole_file_atomically(folder / "a-file", "x"));
    fs::create_symlink(folder / "a-file", folder / "share" / "to-a-file");
    EXPECT_EQ(create_private_folders(folder / "share" / "to-a-file").error().text, "Not a directory");
}

// through_links follows absolute, relative and chained links to the path they end at. A relative
// target is taken from the link's own folder. A dangling link gives its missing target, a plain or
// absent path gives itself, and a loop gives the system's error.
TEST(Files, ThroughLinksFindsTheFileTheLinksLeadTo)
{
    TempFolder folder;
    const fs::path root = folder.path();
    fs::create_directories(root / "dotfiles");
    testing::write_file(root / "dotfiles" / "settings.json", "{}");
    fs::create_symlink(root / "dotfiles" / "settings.json", root / "absolute");
    fs::create_symlink("dotfiles/settings.json", root / "relative");
    fs::create_symlink("relative", root / "chain");
    fs::create_symlink(root / "dotfiles" / "not-yet.json", root / "dangling");
    fs::create_symlink("loop-b", root / "loop-a");
    fs::create_symlink("loop-a", root / "loop-b");

    struct Case {
        std::string name;
        std::string want;  // relative to the folder, or the error's text
    };
    const Case cases[] = {
        {"dotfiles/settings.json", "dotfiles/settings.json"},
        {"absent.json", "absent.json"},
        {"absolute", "dotfiles/settings.json"},
        {"relative", "dotfiles/settings.json"},
        {"chain", "dotfiles/settings.json"},
        {"dangling", "dotfiles/not-yet.json"},
        {"loop-a", "Too many levels of symbolic links"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = through_links(root / c.name);
        // weakly_canonical is used because dangling and absent targets do not exist. The folder is
        // made canonical so that both sides compare without links in the temporary path.
        std::string got = found ? fs::weakly_canonical(*found).lexically_relative(fs::canonical(root)).string()
                                : found.error().text;
        EXPECT_EQ(got, c.want);
    }
}

// Only a user that permissions bind can meet a folder it may write into but
// not open; root is switched to "nobody" for it.
void become_a_user_that_permissions_bind()
{
    // A failed switch ends the child with code 3, so it cannot pass for success.
    if (::geteuid() == 0 && ::setuid(65534) != 0)
        std::exit(3);
}

TEST(Files, AFolderThatCannotBeFlushedAfterTheRenameIsLoggedNotAFailure)
{
    // EXPECT_EXIT runs the block in a child process, so the user switch never reaches the other
    // tests. The threadsafe style starts that child afresh rather than forking this process as it
    // is.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempFolder temp;
    // 0711 lets the unprivileged child pass through the temporary folder without listing it.
    ASSERT_EQ(::chmod(temp.path().c_str(), 0711), 0);
    // Files can be made and renamed in it, but it cannot be opened to be flushed.
    const fs::path folder = temp / "write-only";
    fs::create_directory(folder);
    testing::write_file(folder / "atomic", "old");
    testing::write_file(folder / "through", "old");
    // 0333 allows making and renaming entries but not opening the folder for reading, which
    // flushing it needs.
    ASSERT_EQ(::chmod(folder.c_str(), 0333), 0);
    EXPECT_EXIT(
        {
            auto& logger = testing::recording_logger();
            become_a_user_that_permissions_bind();
            auto atomic = write_whole_file_atomically(folder / "atomic", "new");
            auto through = write_whole_file_through(folder / "through.tmp", folder / "through", "new", 0600);
            if (!atomic || !through)
                std::exit(1);
            if (testing::read_file(folder / "atomic") != "new" || testing::read_file(folder / "through") != "new")
                std::exit(2);
            const auto records = logger.records();
            for (std::string_view name : {"atomic", "through"}) {
                // Each file must get exactly one warning that carries its path and the system's
                // text. Exit codes 1, 2 and 4 tell which check failed.
                const auto message = (folder / name).string() +
                                     " was written, but its folder was not flushed to disk: Permission denied";
                if (std::count_if(records.begin(), records.end(), [&](const auto& record) {
                        return record.level == log::Level::Warn && record.message == message;
                    }) != 1)
                    std::exit(4);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    ::chmod(folder.c_str(), 0700);
}

}  // namespace
}  // namespace zelmar
