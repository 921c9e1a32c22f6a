/*
 * Tests the start-at-login support. started_at_login decides from the argument list whether this
 * was a login start. register_autostart writes an entry under XDG_CONFIG_HOME/autostart whose Exec
 * line runs the executable with --autostart. Entries are checked by reading the Exec value back
 * through unquote_exec, so each test proves the path round-trips rather than matching one
 * spelling. run_autostart_step registers once, sets autostart_registered, hands the settings to a
 * saver and logs failures.
 */
#include "core/start_at_login.h"

#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "fakes/recording_logger.h"
#include "fakes/scoped_env.h"
#include "fakes/temp_folder.h"

namespace zelmar {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::recording_logger;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::write_file;

// Only an argument exactly equal to --autostart counts, in any position after the program path.
// Other case, a value, a prefix, a suffix, a leading space or a trailing byte does not count. An
// empty list or a null argument gives false.
TEST(StartedAtLogin, OnlyTheExactArgumentCounts)
{
    struct Case {
        std::vector<const char*> args;
        bool want;
    };
    const Case cases[] = {
        {{"/usr/bin/zelmar-desktop", "--autostart"}, true},
        {{"/usr/bin/zelmar-desktop", "--autostart", "be.zelmar.desktop://open"}, true},
        {{"/usr/bin/zelmar-desktop", "be.zelmar.desktop://open", "--autostart"}, true},
        {{"/usr/bin/zelmar-desktop", "--autostart", "--autostart"}, true},
        {{"/usr/bin/zelmar-desktop"}, false},
        {{}, false},
        {{"/usr/bin/zelmar-desktop", "--AUTOSTART"}, false},
        {{"/usr/bin/zelmar-desktop", "--autostart=1"}, false},
        {{"/usr/bin/zelmar-desktop", "-autostart"}, false},
        {{"/usr/bin/zelmar-desktop", "/autostart"}, false},
        {{"/usr/bin/zelmar-desktop", "--autostarted"}, false},
        {{"/usr/bin/zelmar-desktop", " --autostart"}, false},
        {{"/usr/bin/zelmar-desktop", "--autostart\xff"}, false},
        {{"/usr/bin/zelmar-desktop", nullptr}, false},
    };
    for (const auto& c : cases) {
        // The trace label is the second argument only when it exists and is not null, so the empty
        // and null cases print a fixed label.
        SCOPED_TRACE(c.args.size() > 1 && c.args[1] ? c.args[1] : "(no argument)");
        EXPECT_EQ(started_at_login(c.args), c.want);
    }
}

// Reads an Exec value back the way a launcher does: the string escapes of the
// value first, then the quoting of the arguments, then the doubled '%'.
std::vector<std::string> unquote_exec(std::string_view value)
{
    // First pass: a backslash before s, n, t or r becomes a space, newline, tab or carriage
    // return. Before any other character it keeps just that character, so a doubled backslash
    // becomes one. A lone trailing backslash is kept.
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            char c = value[++i];
            unescaped += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
        } else {
            unescaped += value[i];
        }
    }
    std::vector<std::string> args;
    std::string arg;
    // Second pass splits on spaces outside double quotes; in_arg lets an empty quoted argument
    // such as "" still count as an argument.
    bool quoted = false, in_arg = false;
    for (std::size_t i = 0; i < unescaped.size(); ++i) {
        char c = unescaped[i];
        if (quoted) {
            // Inside quotes, a backslash is an escape only before a double quote, backquote,
            // dollar sign or backslash; before anything else it stays literal.
            if (c == '\\' && i + 1 < unescaped.size() && std::string_view("\"`$\\").find(unescaped[i + 1]) != std::string_view::npos)
                arg += unescaped[++i];
            else if (c == '"')
                quoted = false;
            else
                arg += c;
        } else if (c == '"') {
            quoted = in_arg = true;
        } else if (c == ' ') {
            if (in_arg)
                args.push_back(std::exchange(arg, {}));
            in_arg = false;
        } else {
            arg += c;
            in_arg = true;
        }
    }
    if (in_arg)
        args.push_back(arg);
    for (auto& a : args) {
        std::string plain;
        for (std::size_t i = 0; i < a.size(); ++i) {
            plain += a[i];
            // Last pass turns each doubled percent into one, so 50%%/x becomes 50%/x; a single
            // percent is kept.
            if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%')
                ++i;
        }
        a = plain;
    }
    return args;
}

// Finds Exec= only where it starts a line after the first, and gives an empty string when there is
// none.
std::string exec_value_of(const std::string& entry)
{
    auto at = entry.find("\nExec=");
    if (at == std::string::npos)
        return {};
    at += 6;
    // With no newline after the value, npos minus at exceeds what remains and substr clamps it, so
    // the rest of the entry is returned.
    return entry.substr(at, entry.find('\n', at) - at);
}

class AutostartTest : public ::testing::Test {
protected:
    // Each test points XDG_CONFIG_HOME at its own temporary folder, so register_autostart writes
    // there.
    void SetUp() override { m_env.set("XDG_CONFIG_HOME", m_config.path().string()); }

    fs::path entry_path() const { return m_config / "autostart" / "be.zelmar.desktop.desktop"; }

    TempFolder m_config;
    ScopedEnv m_env;
};

TEST_F(AutostartTest, WritesAnEnabledEntryThatRunsThePathExactly)
{
    const std::string path = "/opt/my \"zel\" $HOME `x` a\\b 50%/zelmar";
    ASSERT_TRUE(register_autostart(path));

    std::string entry = read_file(entry_path());
    // Each of the quote, dollar, backquote and backslash first gets a backslash for the quoting,
    // and the string escaping then doubles that backslash. So a\b becomes a\\\\b and the percent
    // is doubled.
    EXPECT_EQ(entry,
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Zelmar\n"
              R"(Exec="/opt/my \\"zel\\" \\$HOME \\`x\\` a\\\\b 50%%/zelmar" --autostart)"
              "\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(unquote_exec(exec_value_of(entry)), (std::vector<std::string>{path, "--autostart"}));
}

TEST_F(AutostartTest, PathsComeBackUnchanged)
{
    // Paths with spaces, both quote kinds, shell syntax, percent field codes, bytes above ASCII,
    // and a newline and tab that must travel as escapes.
    const std::string paths[] = {
        "/usr/bin/zelmar-desktop",
        "/home/an n/Zelmar Desktop/zelmar-desktop",
        "/tmp/'single' \"double\" \\\\two\\ $(rm -rf ~) ;|&<>*?#~",
        "/opt/caf\xc3\xa9/%f %u %%/zelmar",
        "/opt/line\nfeed\ttab/zelmar",
    };
    // Each registration overwrites the previous one, so the entry read always belongs to the
    // current path.
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(register_autostart(path));
        std::string entry = read_file(entry_path());
        EXPECT_EQ(unquote_exec(exec_value_of(entry)), (std::vector<std::string>{path, "--autostart"}));
        // One entry per line: nothing of the path may start a key of its own.
        EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 6);
    }
}

TEST_F(AutostartTest, ReplacesAnEarlierEntryWhole)
{
    write_file(entry_path(), "[Desktop Entry]\nType=Application\nExec=/old/path --autostart\nHidden=true\n"
                             "X-GNOME-Autostart-enabled=false\n");
    ASSERT_TRUE(register_autostart("/new/zelmar-desktop"));
    std::string entry = read_file(entry_path());
    EXPECT_NE(entry.find("\nExec=\"/new/zelmar-desktop\" --autostart\n"), std::string::npos);
    // The file is rewritten, not merged: keys of the old entry such as Hidden must be gone.
    EXPECT_EQ(entry.find("Hidden"), std::string::npos);
    EXPECT_NE(entry.find("\nX-GNOME-Autostart-enabled=true\n"), std::string::npos);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry_path().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(AutostartTest, RegistersTheRunningExecutable)
{
    ASSERT_TRUE(register_autostart());
    std::string entry = read_file(entry_path());
    auto args = unquote_exec(exec_value_of(entry));
    ASSERT_EQ(args.size(), 2u) << entry;
    // With no argument, the running binary is registered, so the first argument must match the
    // target of /proc/self/exe.
    EXPECT_EQ(fs::path(args[0]), fs::read_symlink("/proc/self/exe"));
    EXPECT_EQ(args[1], "--autostart");
}

TEST_F(AutostartTest, Failures)
{
    struct Case {
        const char* name;
        std::optional<std::string> executable;
        std::string want;
    };
    // A missing path and a path that is not UTF-8 both give the generic text; a control byte gets
    // its own text. No case may leave an entry.
    const Case cases[] = {
        {"no path", std::nullopt, "start at login is not supported here"},
        {"not UTF-8", std::string("/opt/zel\xffmar"), "start at login is not supported here"},
        {"control character", std::string("/opt/zel\x01mar"), "an autostart entry cannot hold control characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = register_autostart(c.executable);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text, c.want);
        EXPECT_FALSE(fs::exists(entry_path()));
    }

    // With neither XDG_CONFIG_HOME nor HOME there is no folder to write to, which also counts as
    // unsupported.
    m_env.unset("XDG_CONFIG_HOME").unset("HOME");
    auto no_config = register_autostart("/usr/bin/zelmar-desktop");
    ASSERT_FALSE(no_config);
    EXPECT_EQ(no_config.error().text, "start at login is not supported here");
}

TEST_F(AutostartTest, AFolderInPlaceOfTheEntryGivesTheSystemsText)
{
    fs::create_directories(entry_path());
    auto got = register_autostart("/usr/bin/zelmar-desktop");
    ASSERT_FALSE(got);
    // A folder at the entry's path yields the operating system's own message, and no temporary
    // file is left beside it.
    EXPECT_EQ(got.error().text, "Is a directory");
    EXPECT_EQ(std::distance(fs::directory_iterator(entry_path().parent_path()), fs::directory_iterator()), 1);

    fs::remove_all(m_config / "autostart");
    // A plain file where the autostart folder belongs also fails; only a non-empty text is
    // required because its wording comes from the system.
    write_file(m_config / "autostart", "a file where the folder belongs");
    got = register_autostart("/usr/bin/zelmar-desktop");
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().text.empty());
}

class AutostartStepTest : public AutostartTest {
protected:
    void SetUp() override
    {
        AutostartTest::SetUp();
        // Empties the recording logger so logged() later sees only records made during this test.
        recording_logger().take();
    }

    // The saver records every settings value it is given and returns the chosen status, so tests
    // can inspect saves and simulate a failed one.
    SettingsState::Saver saver(Status answer)
    {
        return [this, answer](const Settings& settings) {
            m_saved.push_back(settings);
            return answer;
        };
    }

    // Each record must be at Info level under the expected target; only the messages are returned.
    static std::vector<std::string> logged()
    {
        std::vector<std::string> lines;
        for (const auto& record : recording_logger().take()) {
            EXPECT_EQ(record.level, log::Level::Info);
            EXPECT_EQ(record.target, "zelmar_desktop");
            lines.push_back(record.message);
        }
        return lines;
    }

    std::vector<Settings> m_saved;
};

TEST_F(AutostartStepTest, RegistersOnceAndSaves)
{
    Settings settings;
    settings.open_window_at_login = false;
    // The saved copy must already carry the flag, so the flag is set before the saver runs.
    run_autostart_step(settings, saver(ok()));
    EXPECT_TRUE(settings.autostart_registered);
    ASSERT_EQ(m_saved.size(), 1u);
    EXPECT_EQ(m_saved[0], settings);
    EXPECT_TRUE(fs::exists(entry_path()));
    EXPECT_TRUE(logged().empty());

    // Once registered, the entry is left alone, even when the user removed it.
    fs::remove(entry_path());
    // Only the flag decides: a second run neither saves nor recreates the removed entry.
    run_autostart_step(settings, saver(ok()));
    EXPECT_EQ(m_saved.size(), 1u);
    EXPECT_FALSE(fs::exists(entry_path()));
}

TEST_F(AutostartStepTest, FirstStartRecordsTheRegistrationInTheSettingsFile)
{
    TempFolder data;
    m_env.set("XDG_DATA_HOME", data.path().string());
    Settings settings = load_settings();
    // The one-argument form persists the settings itself; with XDG_DATA_HOME on a temporary
    // folder, a fresh load_settings sees the flag.
    run_autostart_step(settings);
    EXPECT_TRUE(load_settings().autostart_registered);
    EXPECT_TRUE(fs::exists(entry_path()));
}

TEST_F(AutostartStepTest, AFailedSaveKeepsTheFlag)
{
    Settings settings;
    run_autostart_step(settings, saver(fail("No space left on device")));
    // The flag stays set in memory although saving failed, and the save error is logged with its
    // prefix.
    EXPECT_TRUE(settings.autostart_registered);
    EXPECT_EQ(logged(), std::vector<std::string>{"settings not saved: No space left on device"});
}

TEST_F(AutostartStepTest, AFailedRegistrationIsLoggedAndNotSaved)
{
    // A folder at the entry's path makes registration fail: the flag stays false, the saver is
    // never called and the system's text is logged.
    fs::create_directories(entry_path());
    Settings settings;
    run_autostart_step(settings, saver(ok()));
    EXPECT_FALSE(settings.autostart_registered);
    EXPECT_TRUE(m_saved.empty());
    EXPECT_EQ(logged(), std::vector<std::string>{"start at login not set: Is a directory"});
}

}  // namespace
}  // namespace zelmar
