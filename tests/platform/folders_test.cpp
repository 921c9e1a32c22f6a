/*
 * Tests the platform's folder lookups by setting environment variables through ScopedEnv and
 * reading what each lookup answers. Data and config folders come from absolute XDG variables, then
 * from HOME. The product folder comes from the data folder, then from the temp folder. The temp
 * folder is an absolute XDG_RUNTIME_DIR or else a "zelmar-<euid>" folder under TMPDIR, and its
 * mode, owner and kind are checked against planted links, files and foreign folders. Downloads
 * come from user-dirs.dirs under the config folder, with HOME as the fallback.
 */
#include "platform/folders.h"

#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/scoped_env.h"
#include "fakes/temp_folder.h"

namespace zelmar::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::write_file;

// An empty optional prints as "(none)", so a case can expect "no folder" as a plain string.
std::string shown(const std::optional<fs::path>& path)
{
    return path ? path->string() : "(none)";
}

TEST(Folders, LocalDataAndConfigFollowXdgThenHome)
{
    struct Case {
        std::optional<std::string> xdg, home;
        std::string want_data, want_config;
    };
    // The xdg value is set for both XDG_DATA_HOME and XDG_CONFIG_HOME, so in the first row both
    // answers are /x/data. An empty value counts as unset, and a relative HOME leaves no answer at
    // all.
    const Case cases[] = {
        {"/x/data", "/home/u", "/x/data", "/x/data"},
        {std::nullopt, "/home/u", "/home/u/.local/share", "/home/u/.config"},
        // Relative XDG paths are invalid and ignored; so is a relative home.
        {"rel/data", "/home/u", "/home/u/.local/share", "/home/u/.config"},
        {"", "/home/u", "/home/u/.local/share", "/home/u/.config"},
        {std::nullopt, "relative", "(none)", "(none)"},
        {std::nullopt, std::nullopt, "(none)", "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg.value_or("(unset)") + " " + c.home.value_or("(unset)"));
        ScopedEnv env;
        env.set("XDG_DATA_HOME", c.xdg).set("XDG_CONFIG_HOME", c.xdg).set("HOME", c.home);
        EXPECT_EQ(shown(local_data_folder()), c.want_data);
        EXPECT_EQ(shown(config_folder()), c.want_config);
    }
}

TEST(Folders, ProductFolderPrefersLocalData)
{
    TempFolder tmp;
    ScopedEnv env;
    env.set("XDG_DATA_HOME", "/x/data").set("XDG_RUNTIME_DIR", tmp.path().string());
    EXPECT_EQ(product_folder(), fs::path("/x/data/Zelmar"));
    // With neither XDG_DATA_HOME nor HOME there is no data folder. The product folder then falls
    // to the temp folder, which here is the XDG_RUNTIME_DIR set above.
    env.unset("XDG_DATA_HOME").unset("HOME");
    EXPECT_EQ(product_folder(), tmp / "Zelmar");
}

// Removes XDG_RUNTIME_DIR and points TMPDIR at a fresh folder, so temp_folder must build its own
// folder there. m_tmp is declared before m_env and so exists before SetUp runs.
class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_env.unset("XDG_RUNTIME_DIR").set("TMPDIR", m_tmp.path().string());
    }

    // For euid 1000 this is <tmp>/zelmar-1000.
    fs::path own_folder() const { return m_tmp / fmt::format("zelmar-{}", ::geteuid()); }

    // lstat reads a link's own mode, not its target's. The mask 07777 keeps the permission,
    // setuid, setgid and sticky bits and drops the file type.
    static unsigned mode_of(const fs::path& path)
    {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    TempFolder m_tmp;
    ScopedEnv m_env;
};

TEST_F(TempFolderTest, RuntimeDirWinsWhenAbsolute)
{
    m_env.set("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(temp_folder(), fs::path("/run/user/1000"));
    // A relative XDG_RUNTIME_DIR is ignored as if unset.
    m_env.set("XDG_RUNTIME_DIR", "run/user/1000");
    EXPECT_EQ(temp_folder(), own_folder());
}

TEST_F(TempFolderTest, MakesAPrivateFolderOfThisUser)
{
    EXPECT_EQ(temp_folder(), own_folder());
    EXPECT_EQ(mode_of(own_folder()), 0700u);
    // A second call finds it and keeps it.
    write_file(own_folder() / "kept", "x");
    // The second call must reuse the folder and leave its contents alone.
    EXPECT_EQ(temp_folder(), own_folder());
    EXPECT_TRUE(fs::exists(own_folder() / "kept"));
}

TEST_F(TempFolderTest, TightensALooseFolderOfOurOwn)
{
    fs::create_directory(own_folder());
    ::chmod(own_folder().c_str(), 0777);
    EXPECT_EQ(temp_folder(), own_folder());
    EXPECT_EQ(mode_of(own_folder()), 0700u);
}

// Whatever stands in the way, the answer is a private folder of this user
// that is not the planted one, and the same one on every call.
void expect_refused(const fs::path& planted)
{
    fs::path got = temp_folder();
    EXPECT_NE(got, planted);
    struct stat st {};
    ASSERT_EQ(::lstat(got.c_str(), &st), 0) << got;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    // No group or other permission bits may remain.
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(temp_folder(), got);
}

TEST_F(TempFolderTest, RefusesALinkInPlaceOfTheFolder)
{
    TempFolder elsewhere;
    ::chmod(elsewhere.path().c_str(), 0777);
    fs::create_directory_symlink(elsewhere.path(), own_folder());
    expect_refused(own_folder());
    // The link must not be followed when permissions are tightened.
    EXPECT_EQ(mode_of(elsewhere.path()), 0777u) << "the link's target must not be touched";
}

TEST_F(TempFolderTest, RefusesAFileInPlaceOfTheFolder)
{
    write_file(own_folder(), "not a folder");
    expect_refused(own_folder());
}

TEST_F(TempFolderTest, RefusesAFolderOfAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder away";
    fs::create_directory(own_folder());
    ::chmod(own_folder().c_str(), 0777);
    // Hands the folder to a uid other than root's, which only root may do.
    ASSERT_EQ(::chown(own_folder().c_str(), 65534, 65534), 0);
    expect_refused(own_folder());
}

TEST(Folders, DownloadsFromUserDirs)
{
    struct Case {
        const char* name;
        std::optional<std::string> user_dirs;  // none: no file
        std::string want;
    };
    // $HOME/ is expanded, a trailing slash is dropped and \" is unquoted. Blanks around the name
    // and "=" are allowed, and comment lines are skipped. The last valid line wins. Relative,
    // unquoted, unclosed or $HOMEx values, and names other than XDG_DOWNLOAD_DIR, fall back to
    // $HOME/Downloads.
    const Case cases[] = {
        {"no file", std::nullopt, "/home/u/Downloads"},
        {"home relative", "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n", "/home/u/Téléchargements"},
        {"absolute", "XDG_DOWNLOAD_DIR=\"/data/dl/\"\n", "/data/dl"},
        {"escaped quote", "XDG_DOWNLOAD_DIR=\"$HOME/my \\\"dl\\\"\"\n", "/home/u/my \"dl\""},
        {"blanks and comments",
         "# written by xdg-user-dirs-update\n  XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
         "  XDG_DOWNLOAD_DIR = \"$HOME/In\"\n",
         "/home/u/In"},
        {"last line wins", "XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", "/home/u/b"},
        {"bad last line keeps the good one", "XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"relative\"\n",
         "/home/u/a"},
        {"relative value", "XDG_DOWNLOAD_DIR=\"Downloads\"\n", "/home/u/Downloads"},
        {"other variable", "XDG_DOWNLOAD_DIRS=\"$HOME/x\"\nXDG_MUSIC_DIR=\"/m\"\n", "/home/u/Downloads"},
        {"$HOME without slash", "XDG_DOWNLOAD_DIR=\"$HOMEx\"\n", "/home/u/Downloads"},
        {"unclosed quote", "XDG_DOWNLOAD_DIR=\"$HOME/x\n", "/home/u/Downloads"},
        {"unquoted", "XDG_DOWNLOAD_DIR=$HOME/x\n", "/home/u/Downloads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder config;
        if (c.user_dirs)
            write_file(config / "user-dirs.dirs", *c.user_dirs);
        ScopedEnv env;
        // user-dirs.dirs is read from XDG_CONFIG_HOME, so each case gets its own file.
        env.set("XDG_CONFIG_HOME", config.path().string()).set("HOME", "/home/u");
        EXPECT_EQ(shown(downloads_folder()), c.want);
    }
}

// Without HOME, only an absolute value in user-dirs.dirs gives an answer: both the fallback and a
// $HOME value give none.
TEST(Folders, DownloadsWithoutAHome)
{
    TempFolder config;
    ScopedEnv env;
    env.set("XDG_CONFIG_HOME", config.path().string()).unset("HOME");
    EXPECT_EQ(shown(downloads_folder()), "(none)");
    write_file(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/x\"\n");
    EXPECT_EQ(shown(downloads_folder()), "(none)");
    write_file(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
    EXPECT_EQ(shown(downloads_folder()), "/srv/dl");
}

}  // namespace
}  // namespace zelmar::platform
