/*
 * Checks that the dialog, notification and opener plug-ins each register the shared object they
 * were given as app state under its interface type. It also checks that adding one service twice
 * fails the build, and that the fake dialog holds its callback until a scripted answer comes.
 */
#include "framework/services.h"

#include <gtest/gtest.h>

#include "fakes/fake_services.h"
#include "framework/headless/headless_backend.h"

namespace zelmar::framework {
namespace {

TEST(Services, RegisteredUnderTheirInterfaces)
{
    auto dialogs = std::make_shared<fakes::FakeDialogs>();
    auto toasts = std::make_shared<fakes::FakeToasts>();
    auto opener = std::make_shared<fakes::FakeOpener>();
    auto app = AppBuilder()
                   .plugin(dialog_plugin(dialogs))
                   .plugin(notification_plugin(toasts))
                   .plugin(opener_plugin(opener))
                   .build(std::make_shared<headless::HeadlessBackend>(), Context{});
    ASSERT_TRUE(app) << app.error().text;
    // state<Dialogs>() must return the very pointer handed to the plug-in, compared by identity.
    EXPECT_EQ(app->state<Dialogs>(), dialogs);
    EXPECT_EQ(app->state<Toasts>(), toasts);
    EXPECT_EQ(app->state<Opener>(), opener);

    auto twice = AppBuilder()
                     .plugin(opener_plugin(opener))
                     .plugin(opener_plugin(opener))
                     .build(std::make_shared<headless::HeadlessBackend>(), Context{});
    ASSERT_FALSE(twice);
    // The builder's setup-failure text wraps the plug-in's own message, prefixed with the service
    // name.
    EXPECT_EQ(twice.error().text, "plugin opener failed to set up: opener: the service was added twice");
}

TEST(Services, FakeDialogAnswersOffTheCallingThread)
{
    fakes::FakeDialogs dialogs;
    auto caller = std::this_thread::get_id();
    std::optional<std::thread::id> answered_on;
    bool answer = false;
    dialogs.show_message({.title = "Zelmar", .message = "Unpair?", .kind = MessageKind::Warning,
                          .ok_label = "Unpair", .cancel_label = "Cancel"},
                         [&](bool ok) {
                             answered_on = std::this_thread::get_id();
                             answer = ok;
                         });
    EXPECT_FALSE(answered_on) << "no scripted answer: the dialog waits";
    // answer is read straight after this call with no wait, so answer_next returns only once the
    // callback has run. The thread check after it shows the callback ran off the caller's thread.
    ASSERT_TRUE(dialogs.answer_next(true));
    EXPECT_TRUE(answer);
    EXPECT_NE(answered_on, caller);
    EXPECT_EQ(dialogs.shown.at(0).cancel_label, "Cancel");
}

}  // namespace
}  // namespace zelmar::framework
