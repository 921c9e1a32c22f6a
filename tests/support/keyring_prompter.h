#pragma once

// The keyring's dialogs as a desktop shows them, for tests against the real
// gnome-keyring: gcr's system prompter (/usr/libexec/gcr-prompter), which
// gnome-keyring asks to show its unlock and new-keyring dialogs, on an X
// display of its own (Xvfb), started on demand by the test's bus as a desktop
// starts it; the test answers the dialogs as a user does, through real key
// presses (xdotool). And an ear on the bus for the prompts that clients have
// shown (Prompt) and dismissed (Dismiss).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>

namespace zelmar::testing {

class TempFolder;

class KeyringPrompter {
public:
    // Starts the X display. Throws std::runtime_error when it does not come up.
    KeyringPrompter();
    // Ends the display, and with it a prompter still running.
    ~KeyringPrompter();
    KeyringPrompter(const KeyringPrompter&) = delete;
    KeyringPrompter& operator=(const KeyringPrompter&) = delete;

    // The folder of D-Bus service files that the test's bus is made with
    // (PrivateBus(services())): the prompter's alone, so that the bus starts
    // no Secret Service by itself.
    const std::filesystem::path& services() const;

    // The number of keyring dialogs shown now.
    std::size_t dialogs() const;
    // Waits until `count` dialogs are shown; false on time-out.
    bool wait_dialogs(std::size_t count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

    // The user types the password into the dialog shown and presses Return
    // (for a new keyring, into both of its fields). Throws
    // std::runtime_error when no dialog is shown or the keys cannot be sent.
    void enter_password(const std::string& password) const;
    void enter_new_password(const std::string& password) const;
    // The user closes the dialog shown with Escape.
    void dismiss() const;

private:
    // The X windows of the dialogs shown.
    std::vector<std::string> dialog_windows() const;
    // The first dialog shown; throws when there is none.
    std::string dialog() const;
    void keys(const std::string& window, const std::vector<std::string>& actions) const;

    std::unique_ptr<TempFolder> m_folder;
    std::filesystem::path m_services;
    std::string m_display;
    pid_t m_xvfb = -1;
};

// Counts the Secret Service prompts that clients of the bus have shown and
// dismissed, from the moment it is made (a monitor connection of its own).
class PromptCalls {
public:
    // Throws std::runtime_error when it cannot listen.
    explicit PromptCalls(const std::string& bus_address);
    ~PromptCalls();
    PromptCalls(const PromptCalls&) = delete;
    PromptCalls& operator=(const PromptCalls&) = delete;

    std::size_t shown() const { return m_shown; }
    std::size_t dismissed() const { return m_dismissed; }

private:
    GDBusConnection* m_bus = nullptr;
    guint m_filter = 0;
    std::atomic<std::size_t> m_shown = 0;
    std::atomic<std::size_t> m_dismissed = 0;
};

}  // namespace zelmar::testing
