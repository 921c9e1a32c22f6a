#pragma once

// The user's choices kept across runs in "desktop-settings.json" in the product
// folder. Start-up loads the file once; from then on the record in
// SettingsState is the truth, and every change writes the whole record back
// before the lock is released, so writes never overlap and each file written is
// one whole state of the record.

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelmar {

struct Settings {
    // Whether a start at login (--autostart) shows the main window.
    bool open_window_at_login = true;
    // The start-at-login entry was registered once; never set back.
    bool autostart_registered = false;
    // The user declined automatic pairing.
    bool workstation_declined = false;
    // Practitioner ids whose notifications are shown without the patient's
    // name; in order, and an id may occur more than once.
    std::vector<std::string> names_hidden_for;
    // The zoom factor last set in any window, for all windows.
    double zoom = 1.0;

    bool operator==(const Settings&) const = default;
};

// The product folder joined with "desktop-settings.json", worked out anew at
// each call.
std::filesystem::path settings_path();

// The settings from settings_path(). Every failure (no file, a folder in its
// place, unreadable, not UTF-8, not a valid settings text) gives the defaults,
// for all fields at once. Writes nothing, logs nothing.
Settings load_settings();

// Writes the whole record to settings_path(), creating the product folder with
// its parents. The file is replaced whole (written beside it, flushed and
// renamed over it), so a crash mid-save keeps the previous settings. A file
// that is a link stays one: the file it leads to is replaced. A file that may
// not be written (made read-only) is left as it is and the save fails. The
// error text is the operating system's ("Permission denied"); nothing is
// logged.
Status save_settings(const Settings& settings);

// The same for a given file.
Settings load_settings_from(const std::filesystem::path& file);
Status save_settings_to(const std::filesystem::path& file, const Settings& settings);

// The file's reader: one object (keys matched exactly, the five keys at most
// once each, others skipped) or an array by position, with only JSON white
// space around it. Missing keys take their defaults; null is refused.
Result<Settings> parse_settings(std::string_view text);

// The file's exact bytes: the five keys in order, indented by two spaces, no
// line feed after the closing brace.
std::string settings_text(const Settings& settings);

// The process's one Settings record behind a lock, registered in the state
// registry at start-up. Its lock may be taken on any thread; while it is held,
// take no other lock.
class SettingsState {
public:
    using Saver = std::function<Status(const Settings&)>;

    // `saver` writes the record; the program's is save_settings.
    explicit SettingsState(Settings settings, Saver saver = save_settings);

    // Exclusive access to the record while it lives.
    class Guard {
    public:
        Settings& operator*() const { return *m_settings; }
        Settings* operator->() const { return m_settings; }
        // Writes the record as it is now, with the lock still held.
        Status save() const { return (*m_saver)(*m_settings); }

    private:
        friend class SettingsState;
        Guard(std::mutex& mutex, Settings& settings, const Saver& saver)
            : m_lock(mutex), m_settings(&settings), m_saver(&saver)
        {
        }
        std::unique_lock<std::mutex> m_lock;
        Settings* m_settings;
        const Saver* m_saver;
    };

    Guard lock();

    // A copy of the record.
    Settings snapshot() const;

    // Changes the record and saves it before releasing the lock. A failed save
    // keeps the change in memory (the next save writes it) and returns the
    // error for the caller to log.
    Status change(const std::function<void(Settings&)>& edit);

private:
    mutable std::mutex m_mutex;
    Settings m_settings;
    Saver m_saver;
};

}  // namespace zelmar
