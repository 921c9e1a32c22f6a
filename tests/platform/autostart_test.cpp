/*
 * Checks the writer of log-in autostart entries from two sides. One test has GLib's desktop-entry
 * reader parse back an entry whose executable path is full of quoting hazards. The other checks
 * desktop_entry_exec's Exec quoting case by case, including its refusal of an argument it cannot
 * quote.
 */
#include "platform/autostart.h"

#include <sys/stat.h>

#include <array>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include "fakes/temp_folder.h"

namespace zelmar::platform {
namespace {

using testing::TempFolder;
using testing::write_file;

// GLib's own desktop-entry reader stands in for the session that starts the
// program at log-in: it must find the very executable that was registered.
TEST(AutostartEntry, GlibReadsBackTheExecutable)
{
    TempFolder tmp;
    // The folder name holds a space, a double quote, a dollar sign, backticks, a backslash and
    // shell punctuation. Each of these must be quoted or escaped in the Exec line for the path to
    // come back in one piece.
    const auto executable = tmp / "Zelmar \"Desktop\" $HOME `id` back\\slash ;|&" / "zelmar desktop";
    write_file(executable, "#!/bin/sh\n");
    ::chmod(executable.c_str(), 0755);

    const std::string path = executable.string();
    const std::array<std::string_view, 2> argv = {path, "--autostart"};
    // The entry is named after the id plus ".desktop", which is the file read back below.
    ASSERT_TRUE(write_autostart_entry(tmp / "autostart", "be.zelmar.desktop", "Zelmar", argv));

    const auto entry = tmp / "autostart" / "be.zelmar.desktop.desktop";
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr) << testing::read_file(entry);
    EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "Zelmar");
    EXPECT_FALSE(g_desktop_app_info_get_is_hidden(info));

    gint argc = 0;
    gchar** parsed = nullptr;
    // g_shell_parse_argv splits the Exec line as a shell would. Getting exactly the path and
    // "--autostart" back means the quoting kept the path whole.
    ASSERT_TRUE(g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info)), &argc, &parsed, nullptr));
    ASSERT_EQ(argc, 2);
    EXPECT_EQ(std::string(parsed[0]), path);
    EXPECT_EQ(std::string(parsed[1]), "--autostart");
    g_strfreev(parsed);
    g_object_unref(info);
}

TEST(AutostartEntry, ExecQuoting)
{
    struct Case {
        std::vector<std::string_view> argv;
        std::string_view want;
    };
    // Each want is the text as written in the file, with two escape layers. Inside double quotes,
    // a quote, $, backtick or backslash gets a backslash, and then every backslash is doubled
    // again. So a"b becomes "a\"b" and then "a\\"b". A % is doubled, and a real newline or tab
    // becomes \n or \t. The first argument is always quoted, as are arguments with a space, an =
    // or nothing in them, while c and --autostart stay bare.
    const Case cases[] = {
        {{"/usr/bin/zelmar-desktop", "--autostart"}, R"("/usr/bin/zelmar-desktop" --autostart)"},
        {{"/p", "a b", "c", "", "x=1"}, R"("/p" "a b" c "" "x=1")"},
        {{"/a b/c"}, R"("/a b/c")"},
        {{"a\"b"}, R"("a\\"b")"},
        {{"a$b`c"}, R"("a\\$b\\`c")"},
        {{"a\\b"}, R"("a\\\\b")"},
        {{"50%"}, R"("50%%")"},
        {{"a\nb\tc"}, R"("a\nb\tc")"},
        {{""}, R"("")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        auto got = desktop_entry_exec(c.argv);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.want);
    }
    // A BEL character has no form in either escape layer, so the whole command is refused instead
    // of written.
    const std::array<std::string_view, 1> bell = {"a\x07"};
    EXPECT_FALSE(desktop_entry_exec(bell));
}

}  // namespace
}  // namespace zelmar::platform
