/*
 * Checks the capture_window command against a fake headless web app whose main window can answer,
 * drop or hold a capture request. A PNG comes back as a base64 data URL with its byte count
 * logged. Failures give back their text without logging. A capture that never answers times out,
 * and its late answer is thrown away. A closed window gives back the framework's text.
 */
#include "capture/capture_window.h"

#include <future>

#include <gtest/gtest.h>

#include "fakes/recording_logger.h"
#include "fakes/web_app.h"

namespace zelmar::capture {
namespace {

using framework::Bytes;
using framework::headless::HeadlessWindow;
using testing::LoggedRecord;
using testing::recording_logger;
using testing::WebApp;

TEST(CaptureWindow, AnswersThePngAsADataUrlAndLogsItsSize)
{
    WebApp w;
    // Empties the recording logger so only this call's messages are checked.
    recording_logger().take();
    w.main->capture_answer = Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 0x0d};

    auto answer = w.call("capture_window");
    ASSERT_TRUE(answer->ok) << answer->error;
    // Twelve bytes encode to sixteen base64 characters, and the log reports the 12.
    EXPECT_EQ(answer->value, "data:image/png;base64,iVBORw0KGgoAAAAN");
    EXPECT_EQ(std::ranges::count(w.main->calls, "capture"), 1);
    EXPECT_EQ(testing::take_messages("zelmar_desktop::capture"), std::vector<std::string>{"captured 12 bytes (image/png)"})
        << "the PNG's size, not its base64 text's";
}

TEST(CaptureWindow, AFailedCaptureAnswersItsText)
{
    struct Case {
        std::string_view name;
        HeadlessWindow::CaptureMode mode;
        Result<Bytes> answer;
        std::string_view error;
    };
    // A reported failure passes its own text through; a capture that ends with no answer gets the
    // generic text.
    const Case cases[] = {
        {"the web view reports a failure", HeadlessWindow::CaptureMode::Answer, fail("the snapshot was refused"),
         "the snapshot was refused"},
        {"the capture ends without an answer", HeadlessWindow::CaptureMode::Drop, Bytes{}, "capture failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebApp w;
        recording_logger().take();
        w.main->capture_mode = c.mode;
        w.main->capture_answer = c.answer;
        auto answer = w.call("capture_window");
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->error, c.error);
        EXPECT_TRUE(testing::take_messages("zelmar_desktop::capture").empty());
    }
}

// The capture runs on another thread with a 30 ms limit, while this thread pumps the backend until
// the future is ready; the held callback is called only afterwards, to show a late answer is
// dropped without logging.
TEST(CaptureWindow, ACaptureThatNeverCompletesTimesOutAndItsLatePictureIsDropped)
{
    WebApp w;
    w.main->capture_mode = HeadlessWindow::CaptureMode::Hold;
    auto window = *w.app().window("main");
    // As the command's task waits, with a limit short enough for a test.
    auto waiting = std::async(std::launch::async, [&] { return capture_window(window, std::chrono::milliseconds(30)); });
    ASSERT_TRUE(w.backend().run_until([&] { return waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(waiting.get().error().text, "capture timed out");

    ASSERT_EQ(w.main->held_captures.size(), 1u);
    w.main->held_captures[0](Bytes{1, 2, 3});
    EXPECT_TRUE(testing::take_messages("zelmar_desktop::capture").empty()) << "the late picture goes nowhere";
}

// Closing first means the command fails with the framework's closed-window text instead of waiting
// on a capture.
TEST(CaptureWindow, AClosedViewAnswersTheFrameworksText)
{
    WebApp w;
    auto window = *w.app().window("main");
    ASSERT_TRUE(w.main->request_close());
    EXPECT_EQ(capture_window(window).error().text, "window main is closed");
}

}  // namespace
}  // namespace zelmar::capture
