#include "capture/capture_window.h"

#include <gtest/gtest.h>

#include "fakes/recording_logger.h"
#include "media_fixture.h"

namespace zelmar::capture {
namespace {

using framework::Bytes;
using framework::headless::HeadlessWindow;
using testing::LoggedRecord;
using testing::MediaApp;
using testing::recording_logger;

TEST(CaptureWindow, AnswersThePngAsADataUrlAndLogsItsSize)
{
    recording_logger().take();
    MediaApp t;
    auto* main = t.open("main");
    const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 0x0d};
    main->capture_answer = png;

    auto answer = t.call(main, "capture_window");
    ASSERT_TRUE(answer->ok) << answer->error;
    EXPECT_EQ(answer->value, "data:image/png;base64,iVBORw0KGgoAAAAN");
    EXPECT_EQ(std::ranges::count(main->calls, "capture"), 1);
    auto logged = recording_logger().take();
    EXPECT_NE(std::ranges::find(logged, LoggedRecord{log::Level::Info, "zelmar_desktop::capture",
                                                     "captured 12 bytes (image/png)"}),
              logged.end())
        << "the PNG's size, not its base64 text's";
}

TEST(CaptureWindow, ErrorsOfTheCapture)
{
    struct Case {
        std::string_view name;
        HeadlessWindow::CaptureMode mode;
        Result<Bytes> answer;
        std::string_view error;
    };
    const Case cases[] = {
        {"the web view reports a failure", HeadlessWindow::CaptureMode::Answer, fail("the snapshot was refused"),
         "the snapshot was refused"},
        {"the capture ends without an answer", HeadlessWindow::CaptureMode::Drop, Bytes{}, "capture failed"},
        {"the capture never completes", HeadlessWindow::CaptureMode::Hold, Bytes{}, "capture timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recording_logger().take();
        MediaApp t;
        // Only the capture that never completes waits out its (short) limit.
        if (c.mode == HeadlessWindow::CaptureMode::Hold)
            t.capture_limit = std::chrono::milliseconds(30);
        auto* main = t.open("main");
        main->capture_mode = c.mode;
        main->capture_answer = c.answer;
        auto answer = t.call(main, "capture_window");
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->error, c.error);
        for (const auto& record : recording_logger().take())
            EXPECT_NE(record.target, "zelmar_desktop::capture") << record.message;
    }
}

TEST(CaptureWindow, APictureAfterTheTimeLimitIsDropped)
{
    MediaApp t;
    t.capture_limit = std::chrono::milliseconds(30);
    auto* main = t.open("main");
    main->capture_mode = HeadlessWindow::CaptureMode::Hold;
    auto answer = t.call(main, "capture_window");
    EXPECT_EQ(answer->error, "capture timed out");
    ASSERT_EQ(main->held_captures.size(), 1u);
    main->held_captures[0](Bytes{1, 2, 3});
    t.backend->run_pending();
    EXPECT_EQ(answer->error, "capture timed out") << "the page was answered once";
}

TEST(CaptureWindow, AClosedViewAnswersTheFrameworksText)
{
    MediaApp t;
    t.open("main");
    auto window = t.app().window("main").value();
    ASSERT_TRUE(t.backend->window("main")->request_close());
    EXPECT_EQ(capture_window(window).error().text, "window main is closed");
}

}  // namespace
}  // namespace zelmar::capture
