#include "capture/capture_window.h"

#include <future>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json_writer.h"
#include "base/log.h"

namespace zelmar::capture {
namespace {

constexpr std::string_view log_target = "zelmar_desktop::capture";

}  // namespace

std::string png_data_url(std::span<const std::uint8_t> png)
{
    return fmt::format("data:{};base64,{}", capture_mime_type, base64::encode(png));
}

Result<std::string> capture_window(const framework::Window& view, std::chrono::milliseconds time_limit)
{
    // The time limit counts from here, so a main thread busy with other work
    // is part of the wait, and a capture that never completes holds this
    // task no longer than the limit. The late answer lands in the abandoned
    // future and goes nowhere.
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    std::future<Result<framework::Bytes>> picture = view.capture();
    if (picture.wait_until(deadline) != std::future_status::ready)
        return fail("capture timed out");
    auto png = [&]() -> Result<framework::Bytes> {
        try {
            return picture.get();
        } catch (const std::future_error&) {
            // Dropped without an answer: the capture never got going.
            return fail("capture failed");
        }
    }();
    if (!png)
        return std::unexpected(std::move(png).error());
    log::info(log_target, "captured {} bytes ({})", png->size(), capture_mime_type);
    return png_data_url(*png);
}

Result<std::string> capture_window_command(const framework::Invocation& call, std::chrono::milliseconds time_limit)
{
    return json::quoted(TRY(capture_window(call.window, time_limit)));
}

Result<std::string> capture_window_command(const framework::Invocation& call)
{
    return capture_window_command(call, capture_time_limit);
}

}  // namespace zelmar::capture
