/*
 * Tests the settings record and its file. The loader takes either an object or a positional array
 * and falls back to all defaults on any fault. The saver writes one fixed layout through a
 * temporary file beside the target, follows and keeps links, and returns the system error on
 * failure. SettingsState applies each change and saves it through an injected save function.
 * SettingsFile points XDG_DATA_HOME at a fresh temporary folder, so every test starts without a
 * product folder.
 */
#include "core/settings.h"

#include <sys/stat.h>

#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "fakes/fifo.h"
#include "fakes/scoped_env.h"
#include "fakes/temp_folder.h"

namespace zelmar {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::write_file;

std::string show(const Settings& s)
{
    // One line per record: the three flags, the hidden names joined by commas, and the zoom as the
    // JSON writer formats it, so a zoom of 1 shows as 1.0.
    return fmt::format("{} {} {} [{}] {}", s.open_window_at_login, s.autostart_registered,
                       s.workstation_declined, fmt::join(s.names_hidden_for, ","),
                       json::format_double(s.zoom));
}

// A default Settings: the window opens at login, the other flags are off, there are no hidden
// names and the zoom is 1.
const std::string defaults = "true false false [] 1.0";

// Points the product folder into a fresh temporary folder.
class SettingsFile : public ::testing::Test {
protected:
    // Every path the tests use is derived from this variable.
    SettingsFile() { m_env.set("XDG_DATA_HOME", m_home.path().string()); }

    fs::path product_folder() const { return m_home / "Zelmar"; }
    fs::path file() const { return product_folder() / "desktop-settings.json"; }

    std::vector<std::string> folder_entries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(product_folder()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempFolder m_home;
    ScopedEnv m_env;
};

TEST_F(SettingsFile, PathIsInTheProductFolder)
{
    EXPECT_EQ(settings_path(), file());
}

TEST_F(SettingsFile, LoadReadsAllOrNothing)
{
    // Each case becomes the whole file, and want is what show() gives for the loaded record.
    struct Case { std::string_view contents, want; };
    const Case cases[] = {
        {"{}", defaults},
        {R"({"zoom": 2})", "true false false [] 2.0"},
        {R"({"zoom": 1.5, "open_window_at_login": false, "autostart_registered": true,)"
         R"( "workstation_declined": true, "names_hidden_for": ["p1", "p2", "p1"]})",
         "false true true [p1,p2,p1] 1.5"},
        {"{\n  \"names_hidden_for\": [\n    \"caf\xC3\xA9\",\n    \"a\\\"b\"\n  ]\n}", "true false false [caf\xC3\xA9,a\"b] 1.0"},
        // One bad value gives the defaults for every field.
        {R"({"open_window_at_login": false, "zoom": "2"})", defaults},
        {R"({"open_window_at_login": false, "zoom": null})", defaults},
        {R"({"open_window_at_login": null})", defaults},
        {R"({"names_hidden_for": null})", defaults},
        {R"({"names_hidden_for": [1]})", defaults},
        {R"({"autostart_registered": 1})", defaults},
        // A known key twice fails, even with the same value.
        {R"({"open_window_at_login": false, "zoom": 1.5, "zoom": 1.5})", defaults},
        // Other keys are skipped, however nested, and compared by case.
        {R"({"extra": {"a": [1, {"b": []}]}, "zoom": 1.25, "extra": [null]})", "true false false [] 1.25"},
        {R"({"Zoom": 3, "OPEN_WINDOW_AT_LOGIN": false, "zo\u006fm": 2.5})", "true false false [] 2.5"},
        {R"({"extra": [1,], "zoom": 2})", defaults},
        // Positional form.
        {"[false]", "false false false [] 1.0"},
        {R"([true, true, true, ["x"], 0.75])", "true true true [x] 0.75"},
        {R"([true, false, false, [], 1.0, 6])", defaults},
        // Only JSON white space around the one value.
        {"{\"zoom\": 2} \r\n\t", "true false false [] 2.0"},
        {"{\"zoom\": 2} x", defaults},
        {"{\"zoom\": 2}{}", defaults},
        {"\xEF\xBB\xBF{\"zoom\": 2}", defaults},
        {"\"zoom\"", defaults},
        {"2", defaults},
        {"", defaults},
        // A file cut short by an interrupted write.
        {"{\n  \"open_window_at_login\": false,\n  \"autost", defaults},
        // Not UTF-8, also where it is outside any value the reader looks at.
        {"{\"extra\": \"\xFF\", \"zoom\": 2}", defaults},
        // No range on the zoom.
        {R"({"zoom": -4e2})", "true false false [] -400.0"},
    };
    for (auto [contents, want] : cases) {
        SCOPED_TRACE(contents);
        write_file(file(), contents);
        EXPECT_EQ(show(load_settings()), want);
        // Loading never changes the file.
        EXPECT_EQ(read_file(file()), contents);
    }
}

TEST_F(SettingsFile, LoadWithoutAFileGivesDefaultsAndCreatesNothing)
{
    EXPECT_EQ(show(load_settings()), defaults);
    EXPECT_FALSE(fs::exists(product_folder()));

    // A folder at the file's path also gives the defaults rather than an error.
    fs::create_directories(file());
    EXPECT_EQ(show(load_settings()), defaults);
}

TEST_F(SettingsFile, AFifoInPlaceOfTheFileGivesTheDefaultsAtOnce)
{
    fs::create_directories(product_folder());
    ASSERT_TRUE(testing::make_fifo(file()));
    // unless_it_waits_on gives an empty result if the call blocks on the path.
    auto loaded = testing::unless_it_waits_on(file(), [] { return load_settings(); });
    ASSERT_TRUE(loaded) << "the load waits on the FIFO";
    EXPECT_EQ(show(*loaded), defaults);
}

TEST_F(SettingsFile, SaveWritesTheExactLayout)
{
    ASSERT_TRUE(save_settings(Settings{}));
    // Two-space indent, one field per line in declaration order, and no newline after the closing
    // brace.
    EXPECT_EQ(read_file(file()),
              "{\n"
              "  \"open_window_at_login\": true,\n"
              "  \"autostart_registered\": false,\n"
              "  \"workstation_declined\": false,\n"
              "  \"names_hidden_for\": [],\n"
              "  \"zoom\": 1.0\n"
              "}");

    Settings changed;
    changed.open_window_at_login = false;
    changed.autostart_registered = true;
    changed.names_hidden_for = {"prac-1", "caf\xC3\xA9 \"q\"\t\\", "prac-1"};
    // 1.0 + 0.1 + 0.1 is not exactly 1.2 as a double, so the written zoom carries the digits
    // needed to read back the same value.
    changed.zoom = 1.0 + 0.1 + 0.1;
    ASSERT_TRUE(save_settings(changed));
    EXPECT_EQ(read_file(file()),
              "{\n"
              "  \"open_window_at_login\": false,\n"
              "  \"autostart_registered\": true,\n"
              "  \"workstation_declined\": false,\n"
              "  \"names_hidden_for\": [\n"
              "    \"prac-1\",\n"
              "    \"caf\xC3\xA9 \\\"q\\\"\\t\\\\\",\n"
              "    \"prac-1\"\n"
              "  ],\n"
              "  \"zoom\": 1.2000000000000002\n"
              "}");
    // Reading back gives an equal record, with duplicates and escapes kept.
    EXPECT_EQ(load_settings(), changed);

    // Nothing but the file is left in the folder.
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"desktop-settings.json"});
}

TEST_F(SettingsFile, RoundTrip)
{
    Settings cases[4];
    cases[1].workstation_declined = true;
    cases[1].zoom = 3.0;
    // An empty name, a name with an embedded NUL (hence the explicit length 6), and control bytes
    // must all survive the round trip.
    cases[2].names_hidden_for = {"a", "", "\xF0\x9F\x98\x80", std::string("nul\0in", 6), "\x01\x7F"};
    // 0.1 * 3 is a double with no short decimal form.
    cases[2].zoom = 0.1 * 3;
    // The smallest positive subnormal double.
    cases[3].zoom = 5e-324;
    for (const auto& settings : cases) {
        SCOPED_TRACE(show(settings));
        ASSERT_TRUE(save_settings(settings));
        EXPECT_EQ(load_settings(), settings);
    }
}

TEST_F(SettingsFile, ZoomThatJsonCannotHoldIsWrittenAsOne)
{
    Settings settings;
    settings.workstation_declined = true;
    // Infinity has no JSON form; it loads back as 1.0 while the other fields keep their values.
    settings.zoom = std::numeric_limits<double>::infinity();
    ASSERT_TRUE(save_settings(settings));
    EXPECT_EQ(show(load_settings()), "true false true [] 1.0");
}

TEST_F(SettingsFile, SaveCreatesTheMissingFolders)
{
    // Two folder levels above the product folder do not exist yet.
    m_env.set("XDG_DATA_HOME", (m_home / "deep" / "er").string());
    ASSERT_TRUE(save_settings(Settings{}));
    EXPECT_TRUE(fs::is_regular_file(m_home / "deep" / "er" / "Zelmar" / "desktop-settings.json"));
}

TEST_F(SettingsFile, FailedSaveReturnsTheErrorAndLeavesNoTrace)
{
    // A folder where the file should be: the rename over it fails.
    fs::create_directories(file());
    write_file(file() / "inside", "kept");
    Settings settings;
    settings.zoom = 2.0;
    auto saved = save_settings(settings);
    ASSERT_FALSE(saved);
    // The error text is the system's message alone.
    EXPECT_EQ(saved.error().text, "Is a directory");
    EXPECT_EQ(read_file(file() / "inside"), "kept");
    // The temporary file is gone after the failed rename, and the folder's content is left alone.
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"desktop-settings.json"});

    // A file where the product folder should be.
    fs::remove_all(product_folder());
    // The product folder is a regular file, so nothing can be made inside it.
    write_file(product_folder(), "not a folder");
    saved = save_settings(settings);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text, "Not a directory");
    EXPECT_EQ(read_file(product_folder()), "not a folder");
}

TEST_F(SettingsFile, LinksStayLinksAndTheFilesTheyLeadToAreWritten)
{
    // Where a user may have moved things: the data folder to another disk, the
    // file to a folder of dotfiles.
    const fs::path elsewhere = m_home / "elsewhere";
    struct Case {
        std::string_view scene;
        fs::path link;          // what stays a link
        fs::path written;       // the file that holds the settings afterwards
        std::function<void()> make;
    };
    const Case cases[] = {
        {"the product folder is a link", product_folder(), elsewhere / "Zelmar" / "desktop-settings.json",
         [&] {
             fs::create_directories(elsewhere / "Zelmar");
             fs::create_directory_symlink(elsewhere / "Zelmar", product_folder());
         }},
        {"the file is an absolute link", file(), elsewhere / "dotfiles" / "zelmar.json",
         [&] {
             write_file(elsewhere / "dotfiles" / "zelmar.json", settings_text(Settings{}));
             fs::create_directories(product_folder());
             fs::create_symlink(elsewhere / "dotfiles" / "zelmar.json", file());
         }},
        {"the file is a relative link to a link", file(), product_folder() / "kept" / "real.json",
         [&] {
             write_file(product_folder() / "kept" / "real.json", settings_text(Settings{}));
             // A relative link resolves from the folder that holds it: middle.json sits beside the
             // file, and kept/real.json beside that.
             fs::create_symlink("kept/real.json", product_folder() / "middle.json");
             fs::create_symlink("middle.json", file());
         }},
        {"the file is a link to a file not made yet", file(), elsewhere / "new.json",
         [&] {
             fs::create_directories(elsewhere);
             fs::create_directories(product_folder());
             // The link dangles, and the save must create its target.
             fs::create_symlink(elsewhere / "new.json", file());
         }},
    };
    Settings settings;
    settings.names_hidden_for = {"prac-7"};
    settings.zoom = 1.25;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scene);
        fs::remove_all(product_folder());
        fs::remove_all(elsewhere);
        c.make();
        auto saved = save_settings(settings);
        ASSERT_TRUE(saved) << saved.error().text;
        EXPECT_TRUE(fs::is_symlink(c.link));
        EXPECT_EQ(read_file(c.written), settings_text(settings));
        EXPECT_EQ(load_settings(), settings);
        // No temporary file is left beside the file written.
        std::size_t beside = 0;
        for (const auto& entry : fs::directory_iterator(c.written.parent_path()))
            beside += entry.path().filename().string().ends_with(".tmp");
        EXPECT_EQ(beside, 0u);
    }
}

TEST_F(SettingsFile, AFileMadeReadOnlyIsKeptAndTheSaveFails)
{
    const fs::path kept = m_home / "dotfiles" / "zelmar.json";
    Settings before;
    before.workstation_declined = true;
    for (bool through_a_link : {false, true}) {
        SCOPED_TRACE(through_a_link ? "through a link" : "the file itself");
        fs::remove_all(product_folder());
        fs::remove_all(kept.parent_path());
        const fs::path target = through_a_link ? kept : file();
        write_file(target, settings_text(before));
        fs::create_directories(product_folder());
        if (through_a_link)
            fs::create_symlink(kept, file());
        // A read-only target must fail the save with the system's text, and neither its content
        // nor its mode may change, whether it is reached directly or through a link.
        ASSERT_EQ(::chmod(target.c_str(), 0444), 0);

        Settings changed = before;
        changed.zoom = 2.0;
        auto saved = save_settings(changed);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().text, "Permission denied");
        EXPECT_EQ(read_file(target), settings_text(before));
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask,
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        EXPECT_EQ(load_settings(), before);

        // Once the user allows it again, saves go through.
        ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
        ASSERT_TRUE(save_settings(changed));
        EXPECT_EQ(load_settings(), changed);
    }
}

TEST_F(SettingsFile, SavesFromManyThreadsEachLeaveOneWholeRecord)
{
    // Saves made without the state's lock (as start-up may) must still never
    // mix: each file on disk is one of the records written.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            Settings settings;
            // Each thread repeats its own name 50 times, so a mixed file would show two names.
            settings.names_hidden_for.assign(50, fmt::format("thread-{}", t));
            for (int i = 0; i < 20; ++i)
                EXPECT_TRUE(save_settings(settings));
        });
    }
    for (auto& thread : threads)
        thread.join();
    const Settings last = load_settings();
    ASSERT_EQ(last.names_hidden_for.size(), 50u);
    // Every name equals the first, so the file holds one thread's record whole.
    EXPECT_EQ(std::count(last.names_hidden_for.begin(), last.names_hidden_for.end(), last.names_hidden_for[0]), 50);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"desktop-settings.json"});
}

TEST(SettingsState, ChangeSavesUnderTheLockAndKeepsTheChangeOnFailure)
{
    std::vector<Settings> saved;
    bool fail_save = false;
    // The injected save function records each record it is given and fails on demand.
    SettingsState state(Settings{}, [&](const Settings& settings) -> Status {
        saved.push_back(settings);
        if (fail_save)
            return fail("No space left on device");
        return ok();
    });

    ASSERT_TRUE(state.change([](Settings& s) { s.open_window_at_login = false; }));
    fail_save = true;
    auto result = state.change([](Settings& s) { s.zoom = 1.5; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "No space left on device");

    // The failed change stays in memory, and the next save writes it too.
    fail_save = false;
    ASSERT_TRUE(state.change([](Settings& s) { s.workstation_declined = true; }));
    // Three saves were made, the failed one included; the third carries the zoom from the failed
    // change.
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(show(saved[0]), "false false false [] 1.0");
    EXPECT_EQ(show(saved[2]), "false false true [] 1.5");
    EXPECT_EQ(state.snapshot(), saved[2]);

    // A guard gives the record for reads and conditional saves.
    {
        // The guard gives access to the record through ->, and save() writes it through the same
        // injected function.
        auto guard = state.lock();
        EXPECT_EQ(guard->zoom, 1.5);
        guard->zoom = 2.0;
        EXPECT_TRUE(guard.save());
    }
    // The guard's save passed on the zoom set through the guard.
    EXPECT_EQ(saved.back().zoom, 2.0);
}

}  // namespace
}  // namespace zelmar
