#include "base/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fakes/temp_folder.h"

namespace zelmar {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

TEST(Files, ReadGivesTheBytesOrTheSystemsText)
{
    TempFolder folder;
    const std::string bytes("a\0b\xFF", 4);
    ASSERT_TRUE(write_whole_file_atomically(folder / "f", bytes));
    EXPECT_EQ(read_whole_file(folder / "f").value(), bytes);
    EXPECT_EQ(read_whole_file(folder / "missing").error().text, "No such file or directory");
    EXPECT_EQ(read_whole_file(folder.path()).error().text, "Is a directory");
}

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

}  // namespace
}  // namespace zelmar
