/*
 * Tests where the offline cache file lives and how it is written. cache_file_path names the file
 * after a hash of the API base. write_atomically writes a temp_path sibling and renames it over
 * the target, creating missing folders. The tests check that the result always has mode 0600 and
 * that a leftover file or link at the temporary name is neither reused nor followed. They also
 * check that a linked product folder is written through and that each failing step leaves the
 * earlier file.
 */
#include "offline_cache/cache_file.h"


#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fakes/temp_folder.h"

namespace zelmar::offline_cache {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(std::string_view text)
{
    return {text.begin(), text.end()};
}

// Keeps only permission and special bits, dropping the file-type bits, so the result compares
// directly with 0600.
unsigned mode_of(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(CacheFilePath, NamesTheFileAfterTheApiBase)
{
    struct Case {
        std::string_view api_base, name;
    };
    // sha256sum of each address: the first four bytes in lower-case hex.
    const Case cases[] = {
        {"https://api.zelmar.be", "offline-cache-8e46471f.bin"},
        {"", "offline-cache-e3b0c442.bin"},
    };
    for (auto [api_base, name] : cases) {
        SCOPED_TRACE(api_base);
        EXPECT_EQ(cache_file_path("/home/u/.local/share/Zelmar", api_base),
                  fs::path("/home/u/.local/share/Zelmar") / name);
    }
    // The exact text is hashed, so a trailing slash gives a different file.
    EXPECT_NE(cache_file_path("/p", "https://api.zelmar.be"), cache_file_path("/p", "https://api.zelmar.be/"));
    // The temporary name is the path with ".tmp" appended.
    EXPECT_EQ(temp_path("/p/offline-cache-8e46471f.bin"), fs::path("/p/offline-cache-8e46471f.bin.tmp"));
}

TEST(LowerHexBytes, WritesTwoDigitsPerByte)
{
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(lower_hex_bytes(bytes), "000fa0ff");
    EXPECT_EQ(lower_hex_bytes({}), "");
}

TEST(WriteAtomically, CreatesTheFoldersAndAPrivateFile)
{
    testing::TempFolder temp;
    // Two missing folder levels must be created on the way.
    const fs::path path = temp.path() / "share" / "Zelmar" / "offline-cache-1.bin";
    ASSERT_TRUE(write_atomically(path, bytes_of("first")));
    EXPECT_EQ(testing::read_file(path), "first");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_FALSE(fs::exists(temp_path(path)));

    // A temporary file left over with a looser mode does not pass it on.
    testing::write_file(temp_path(path), "left over");
    // The leftover is set to 0644 to show that the final file does not take on its mode.
    ASSERT_EQ(::chmod(temp_path(path).c_str(), 0644), 0);
    ASSERT_TRUE(write_atomically(path, bytes_of("second")));
    EXPECT_EQ(testing::read_file(path), "second");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_FALSE(fs::exists(temp_path(path)));
}

TEST(WriteAtomically, ALinkAtTheTemporaryNameIsRemovedNotFollowed)
{
    testing::TempFolder temp;
    const fs::path path = temp.path() / "offline-cache-1.bin";
    const fs::path victim = temp.path() / "someone else's file";
    testing::write_file(victim, "theirs");
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    for (const fs::path& target : {victim, temp.path() / "not there yet"}) {
        SCOPED_TRACE(target.string());
        // Each pass puts a link at the temporary name, once to an existing file and once to
        // nothing.
        fs::create_symlink(target, temp_path(path));
        ASSERT_TRUE(write_atomically(path, bytes_of("sealed")));
        EXPECT_EQ(testing::read_file(path), "sealed");
        EXPECT_EQ(mode_of(path), 0600u);
        // symlink_status makes a dangling link count as existing, so this proves the link itself
        // is gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp_path(path))));
    }
    // The link target keeps its content and mode, and the dangling target is never created.
    EXPECT_EQ(testing::read_file(victim), "theirs");
    EXPECT_EQ(mode_of(victim), 0644u);
    EXPECT_FALSE(fs::exists(temp.path() / "not there yet"));
}

TEST(WriteAtomically, AProductFolderThatIsALinkIsWrittenThrough)
{
    // The user's data folder moved to another disk, a link left in its place.
    testing::TempFolder temp;
    const fs::path disk = temp.path() / "disk" / "Zelmar";
    fs::create_directories(disk);
    fs::create_directories(temp.path() / "share");
    const fs::path product = temp.path() / "share" / "Zelmar";
    fs::create_directory_symlink(disk, product);
    const fs::path path = product / "offline-cache-1.bin";
    for (std::string_view value : {"first", "second"}) {
        auto written = write_atomically(path, bytes_of(value));
        ASSERT_TRUE(written) << written.error().text;
        EXPECT_EQ(testing::read_file(disk / "offline-cache-1.bin"), value);
    }
    // The link stays a link and is not replaced by a real folder.
    EXPECT_TRUE(fs::is_symlink(product));
    EXPECT_EQ(mode_of(disk / "offline-cache-1.bin"), 0600u);
    // The folder behind the link must end with mode 0700.
    EXPECT_EQ(mode_of(disk), 0700u);
    EXPECT_FALSE(fs::exists(temp_path(path)));
}

TEST(WriteAtomically, AFailedStepLeavesThePreviousFile)
{
    testing::TempFolder temp;
    const fs::path path = temp.path() / "offline-cache-1.bin";
    ASSERT_TRUE(write_atomically(path, bytes_of("previous")));

    // The temporary file cannot be made.
    fs::create_directory(temp_path(path));
    auto written = write_atomically(path, bytes_of("next"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text, "Is a directory");
    EXPECT_EQ(testing::read_file(path), "previous");
    EXPECT_EQ(mode_of(path), 0600u);
    fs::remove(temp_path(path));

    // The rename fails: the temporary file goes, nothing else changes.
    const fs::path folder_in_the_way = temp.path() / "offline-cache-2.bin";
    // A non-empty folder at the target makes the rename fail.
    fs::create_directories(folder_in_the_way / "inside");
    written = write_atomically(folder_in_the_way, bytes_of("next"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text, "Is a directory");
    // The temporary file from the failed rename is removed and the folder's contents are
    // untouched.
    EXPECT_FALSE(fs::exists(temp_path(folder_in_the_way)));
    EXPECT_TRUE(fs::exists(folder_in_the_way / "inside"));

    // The folder cannot be made.
    testing::write_file(temp.path() / "file", "x");
    // A regular file where a parent folder should be stops folder creation.
    written = write_atomically(temp.path() / "file" / "offline-cache-1.bin", bytes_of("next"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text, "Not a directory");
}

}  // namespace
}  // namespace zelmar::offline_cache
