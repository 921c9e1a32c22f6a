/*
 * Checks that once install_glib_log_bridge has run, both GLib's classic g_log calls and its
 * structured ones arrive in the recording logger. Critical maps to Error, warning to Warn, and
 * message and info to Info. Debug records are dropped, and a null domain becomes the target
 * "glib".
 */
#include "platform/glib_log_bridge.h"

#include <glib.h>
#include <gtest/gtest.h>

#include "fakes/recording_logger.h"

namespace zelmar::platform {
namespace {

using testing::LoggedRecord;
using testing::recording_logger;

TEST(GlibLogBridge, ForwardsGlibRecordsToTheFacade)
{
    auto& logger = recording_logger();
    install_glib_log_bridge();
    install_glib_log_bridge();  // a second call must not abort
    // Drops records left by earlier tests and by installing, so only the calls below are compared.
    logger.take();

    g_log("Gtk", G_LOG_LEVEL_CRITICAL, "gtk_widget_show: assertion '%s' failed", "GTK_IS_WIDGET (widget)");
    g_log("WebKit", G_LOG_LEVEL_WARNING, "a warning with %d", 42);
    g_log("GLib-GIO", G_LOG_LEVEL_MESSAGE, "a message");
    g_log("GLib-GIO", G_LOG_LEVEL_INFO, "some info");
    // The debug record has no entry in want, so it must not be forwarded at all.
    g_log("GLib-GIO", G_LOG_LEVEL_DEBUG, "debug chatter");
    g_log(nullptr, G_LOG_LEVEL_WARNING, "no domain");
    g_log_structured("Structured", G_LOG_LEVEL_WARNING, "MESSAGE", "from %s", "fields");

    std::vector<LoggedRecord> want = {
        {log::Level::Error, "Gtk", "gtk_widget_show: assertion 'GTK_IS_WIDGET (widget)' failed"},
        {log::Level::Warn, "WebKit", "a warning with 42"},
        {log::Level::Info, "GLib-GIO", "a message"},
        {log::Level::Info, "GLib-GIO", "some info"},
        {log::Level::Warn, "glib", "no domain"},
        {log::Level::Warn, "Structured", "from fields"},
    };
    auto got = logger.take();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(static_cast<int>(got[i].level), static_cast<int>(want[i].level)) << i;
        EXPECT_EQ(got[i].target, want[i].target) << i;
        EXPECT_EQ(got[i].message, want[i].message) << i;
    }
}

}  // namespace
}  // namespace zelmar::platform
