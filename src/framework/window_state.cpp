#include "framework/window_state.h"

#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "framework/app_core.h"

namespace zelmar::framework {

namespace {

constexpr std::string_view log_target = "zelmar_desktop::window_state";

// The monitor on which at least a corner of the title bar region lies, so
// that the user can still reach the window to move it; none when it lies on
// no monitor.
const Rect* monitor_under(const SavedWindow& window, const std::vector<Rect>& monitors)
{
    constexpr int grip = 50;
    for (const auto& monitor : monitors) {
        int left = std::max(window.position.x, monitor.position.x);
        int right = std::min(window.position.x + window.size.width, monitor.position.x + monitor.size.width);
        int top = std::max(window.position.y, monitor.position.y);
        int bottom = std::min(window.position.y + grip, monitor.position.y + monitor.size.height);
        if (right - left >= grip && bottom > top)
            return &monitor;
    }
    return nullptr;
}

std::optional<SavedWindow> read_saved(const Json& value)
{
    if (!value.is_object())
        return std::nullopt;
    auto number = [&](const char* key) -> std::optional<int> {
        auto it = value.find(key);
        if (it == value.end() || !it->is_number_integer())
            return std::nullopt;
        // Above the signed range, get<std::int64_t> would wrap to a small value.
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > 1000000)
            return std::nullopt;
        auto n = it->get<std::int64_t>();
        if (n < -1000000 || n > 1000000)
            return std::nullopt;
        return static_cast<int>(n);
    };
    auto width = number("width"), height = number("height"), x = number("x"), y = number("y");
    if (!width || !height || !x || !y || *width <= 0 || *height <= 0)
        return std::nullopt;
    auto maximized = value.find("maximized");
    return SavedWindow{{*width, *height}, {*x, *y}, maximized != value.end() && maximized->is_boolean() && maximized->get<bool>()};
}

}  // namespace

Result<SavedWindows> parse_window_state(std::string_view text)
{
    auto json = Json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return fail("not a JSON object");
    SavedWindows windows;
    for (auto& [label, value] : json.items())
        if (auto saved = read_saved(value))
            windows.emplace(label, *saved);
    return windows;
}

std::string window_state_text(const SavedWindows& windows)
{
    Json json = Json::object();
    for (auto& [label, saved] : windows)
        json[label] = {{"width", saved.size.width},
                       {"height", saved.size.height},
                       {"x", saved.position.x},
                       {"y", saved.position.y},
                       {"maximized", saved.maximized}};
    return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

WindowState::WindowState(WindowStateOptions options, platform::OsServices os)
    : m_options(std::move(options)), m_os(std::move(os))
{
}

Status WindowState::setup(AppHandle& app)
{
    m_core = app.core();
    if (m_options.file) {
        m_file = *m_options.file;
    } else {
        auto config = m_os.config_folder();
        if (!config)
            return fail("window-state: no configuration folder");
        m_file = *config / app.context().identifier / ".window-state.json";
    }
    std::error_code error;
    if (std::filesystem::exists(m_file, error)) {
        auto text = read_whole_file(m_file);
        auto windows = text ? parse_window_state(*text) : std::unexpected(text.error());
        if (!windows)
            log::info(log_target, "window state not read from {}: {}", m_file.string(), windows.error().text);
        else
            m_windows = std::move(*windows);
    }
    if (!app.manage(shared_from_this()))
        return fail("window-state: the plug-in was added twice");
    return ok();
}

bool WindowState::follows(std::string_view label) const
{
    return !m_options.filter || m_options.filter(label);
}

std::optional<SavedWindow> WindowState::saved(std::string_view label) const
{
    auto it = m_windows.find(label);
    return it == m_windows.end() ? std::nullopt : std::optional<SavedWindow>(it->second);
}

void WindowState::window_created(const Window& window)
{
    if (!follows(window.label()))
        return;
    auto saved = this->saved(window.label());
    if (!saved) {
        // Its size and place as made, before anything can maximise it: the
        // ones it goes back to should it be first recorded while maximised.
        take_state(window);
        return;
    }
    auto core = m_core.lock();
    auto monitors = core ? core->backend->monitors() : std::vector<Rect>{};
    // Unknown monitors: the saved place is trusted as it is.
    const Rect* under = monitors.empty() ? nullptr : monitor_under(*saved, monitors);
    const bool restore_position = monitors.empty() || under;
    // No larger than the work area of the monitor it comes back on (the first
    // when it comes back at the default place): a size far beyond any screen
    // cannot be drawn, and the web engine's page process dies of it.
    Size size = saved->size;
    if (const Rect* area = under ? under : (monitors.empty() ? nullptr : &monitors.front())) {
        size.width = std::min(size.width, area->size.width);
        size.height = std::min(size.height, area->size.height);
    }
    // Failures only cost the window its old place.
    (void)window.set_inner_size(size);
    if (restore_position)
        (void)window.set_position(saved->position);
    if (saved->maximized)
        (void)window.maximize();
}

void WindowState::take_state(const Window& window)
{
    auto maximized = window.is_maximized();
    if (!maximized)
        return;
    auto [it, first] = m_windows.try_emplace(window.label());
    auto& entry = it->second;
    entry.maximized = *maximized;
    // A maximised window keeps the size and place it will go back to. One
    // first seen maximised has none yet: its present ones stand in, since an
    // entry without a size is no entry and would lose the maximised state.
    if (*maximized && !first)
        return;
    if (auto size = window.inner_size())
        entry.size = *size;
    if (auto position = window.position())
        entry.position = *position;
}

void WindowState::window_event(const Window& window, const WindowEvent& event)
{
    if (!follows(window.label()))
        return;
    switch (event.kind) {
    case WindowEvent::Kind::Resized:
    case WindowEvent::Kind::Moved:
        take_state(window);
        break;
    case WindowEvent::Kind::CloseRequested:
        take_state(window);
        if (auto saved = save(); !saved)
            log::info(log_target, "window state not saved: {}", saved.error().text);
        break;
    default:
        break;
    }
}

void WindowState::exiting(AppHandle&)
{
    if (auto saved = save(); !saved)
        log::info(log_target, "window state not saved: {}", saved.error().text);
}

Status WindowState::save()
{
    if (auto core = m_core.lock()) {
        for (auto& window : AppHandle(core).windows())
            if (follows(window.label()))
                take_state(window);
    }
    std::error_code error;
    std::filesystem::create_directories(m_file.parent_path(), error);
    if (error)
        return fail(fmt::format("{}: {}", m_file.parent_path().string(), error.message()));
    return write_whole_file_atomically(m_file, window_state_text(m_windows));
}

}  // namespace zelmar::framework
