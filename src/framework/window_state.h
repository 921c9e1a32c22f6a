#pragma once

// The window-state plug-in: the size, the position and the maximised state of
// the windows that pass its filter, saved in ".window-state.json" in the
// program's configuration folder and given back to a window of the same label
// when it is made. Visibility is neither saved nor restored. A position that
// lies on no monitor any more is not restored, and a size larger than the
// work area of its monitor is reduced to it.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "platform/os_services.h"

namespace zelmar::framework {

struct SavedWindow {
    Size size;
    Position position;
    bool maximized = false;
    friend bool operator==(const SavedWindow&, const SavedWindow&) = default;
};

// The saved windows by label.
using SavedWindows = std::map<std::string, SavedWindow, std::less<>>;

// Reads the file's text: a JSON object from window labels to entries with
// the integers "width" and "height" (above 0), "x" and "y" (each within
// ±1,000,000) and the flag "maximized" (false when missing). An entry that is
// not so is left out; a text that is no JSON object fails.
Result<SavedWindows> parse_window_state(std::string_view text);

// The file's text: the entries in label order, indented by two spaces.
std::string window_state_text(const SavedWindows& windows);

struct WindowStateOptions {
    // The windows followed: every window when none.
    std::function<bool(std::string_view label)> filter;
    // The file: "<config folder>/<identifier>/.window-state.json" when none.
    std::optional<std::filesystem::path> file;
};

class WindowState final : public Plugin, public std::enable_shared_from_this<WindowState> {
public:
    // `os` gives the configuration folder, where the options give no file.
    explicit WindowState(WindowStateOptions options = {}, platform::OsServices os = platform::os_services());

    std::string name() const override { return "window-state"; }
    // Reads the file (a missing or unreadable one means nothing saved) and
    // registers the plug-in in the state registry.
    Status setup(AppHandle& app) override;
    void window_created(const Window& window) override;
    void window_event(const Window& window, const WindowEvent& event) override;
    void exiting(AppHandle& app) override;

    // Takes the state of the open windows followed and writes the file.
    // Main thread.
    Status save();

    std::optional<SavedWindow> saved(std::string_view label) const;
    const std::filesystem::path& file() const { return m_file; }

private:
    bool follows(std::string_view label) const;
    void take_state(const Window& window);

    WindowStateOptions m_options;
    platform::OsServices m_os;
    std::filesystem::path m_file;
    std::weak_ptr<AppCore> m_core;
    // Main thread only after setup.
    SavedWindows m_windows;
};

}  // namespace zelmar::framework
