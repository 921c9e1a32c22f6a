#pragma once

// A page's picture of itself as it is on the screen: a PNG of the calling web
// view's visible area, answered as a data URL. The web view makes the picture
// on the main thread; the command waits for it on the runtime, never longer
// than the time limit.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/invoke.h"
#include "framework/window.h"

namespace zelmar::capture {

inline constexpr std::chrono::milliseconds capture_time_limit = std::chrono::seconds(10);
inline constexpr std::string_view capture_mime_type = "image/png";

// "data:image/png;base64," followed by the bytes in standard, padded base64.
std::string png_data_url(std::span<const std::uint8_t> png);

// The view's visible area as a PNG data URL. Errors: the framework's text
// when the view cannot be asked (it is closed, the loop has ended), the web
// view's text of a failed capture, "capture failed" when the capture ended
// without an answer, "capture timed out" when none came within time_limit,
// counted from the request (a picture that comes later is dropped). Logs
// "captured {} bytes (image/png)" with the PNG's size. Waits: a task, never
// the main thread.
Result<std::string> capture_window(const framework::Window& view,
                                   std::chrono::milliseconds time_limit = capture_time_limit);

// The page command capture_window, for the calling web view: the data URL as
// a JSON string. A task.
Result<std::string> capture_window_command(const framework::Invocation& call);
Result<std::string> capture_window_command(const framework::Invocation& call, std::chrono::milliseconds time_limit);

}  // namespace zelmar::capture
