/*
 * Tests startup_time, which reads the launch time after the last "_TIME" of a startup notification
 * id. With no digits, trailing non-digits, a value above the guint32 range (99999999999 exceeds
 * 4294967295) or an empty id, it answers GDK_CURRENT_TIME.
 */
#include "framework/gtk/window_activation.h"

#include <gtest/gtest.h>

namespace zelmar::framework::gtk {
namespace {

TEST(StartupTime, TheLaunchTimeOfAStartupNotificationId)
{
    struct Case {
        std::string_view id;
        guint32 want;
    };
    const Case cases[] = {
        {"gnome-shell-1234-host-zelmar-0_TIME5678", 5678},
        {"_TIME42", 42},
        {"launcher_TIME1_TIME2", 2},
        {"launcher-9", GDK_CURRENT_TIME},
        {"launcher_TIME", GDK_CURRENT_TIME},
        {"launcher_TIME12ab", GDK_CURRENT_TIME},
        {"launcher_TIME99999999999", GDK_CURRENT_TIME},
        {"", GDK_CURRENT_TIME},
    };
    for (auto [id, want] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(startup_time(id), want);
    }
}

}  // namespace
}  // namespace zelmar::framework::gtk
