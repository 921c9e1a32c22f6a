#pragma once

// The desktop notifications of a practitioner signed in on the site. A page
// hands over the device registration (notificationsSignedIn); the program
// keeps it in memory and in the credential store, so that it survives a
// restart, and reports the notification status to the pages. One thread
// keeps a long poll open at the service with the registration's token and
// shows each notification as a toast, whose click opens the notification's
// page of the site in a new window; the unread count goes to the badge. The
// practitioner may ask for toasts without the patients' names.
//
// There is one Notifications for the program, kept in the state registry.
// What the pages, the badge and the windows must learn goes through the hooks
// given at creation, always after every lock of this object is released.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/result.h"
#include "base/url.h"
#include "framework/app.h"
#include "framework/services.h"
#include "notifications/notification_routes.h"
#include "notifications/notifications_status.h"
#include "notifications/registration.h"
#include "workstation/api.h"

namespace zelmar {
class SettingsState;
}

namespace zelmar::platform {
class CredentialStore;
}

namespace zelmar::notifications {

inline constexpr std::string_view log_target = "zelmar_desktop::notifications";

// How the notifications reach the layers above them; set-up wires them. Each
// may be called from any thread, never with a lock of ours held.
struct NotificationsHooks {
    // The status changed: the page event "zelmar-desktop:notifications".
    std::function<void(const NotificationsStatus&)> on_status;
    // The taskbar badge's count; 0 clears it.
    std::function<void(std::uint32_t count)> set_badge;
    // The address on the site of an absolute path of it; none for a path
    // that would leave the site.
    std::function<std::optional<Url>(const Url& site, std::string_view path)> resolve_site_path;
    // Opens the address in a new window of the program, in view and focused;
    // the framework's error when it cannot.
    std::function<Status(const Url& address)> open_window;
};

// Whether toasts for the practitioner show the patients' names: false when
// the id is in the setting names_hidden_for. Takes the settings lock.
bool shows_names_for(SettingsState& settings, std::string_view practitioner_id);

// The wait that a long poll asks the service for, in seconds.
inline constexpr std::uint64_t long_poll_wait = 25;
// How long the thread sleeps without a registration before it looks again.
inline constexpr std::chrono::seconds registration_wait{3600};
// The waits after failed polls: from the first, doubling up to the last.
inline constexpr std::chrono::seconds first_backoff{2};
inline constexpr std::chrono::seconds longest_backoff{60};

// The wait after a failed poll that follows a wait of `backoff`.
std::chrono::seconds next_backoff(std::chrono::seconds backoff);

// What the badge shows after a poll's answer: none leaves it as it is (an
// answer with nothing new while a window is in view), else the unread count.
std::optional<std::uint32_t> badge_after_batch(std::size_t messages, std::uint32_t unread, bool window_showing);

// The toast of one notification: its title, and its body with or without
// the patient's name.
framework::Toast push_toast(std::uint32_t toast_id, const workstation::DesktopPush& push, bool show_names);

class Notifications {
public:
    // Builds the service client; its error is the HTTP client's text. The
    // registration stored for the API base address is not read here: until
    // load_registration has the store's answer none is held and none is
    // known to be gone. Starts no thread. The clock paces the notifications
    // thread's waits.
    static Result<std::shared_ptr<Notifications>> create(std::string api_base,
                                                         std::shared_ptr<platform::CredentialStore> store,
                                                         NotificationsHooks hooks, Clock& clock = real_clock());

    Notifications(const Notifications&) = delete;
    Notifications& operator=(const Notifications&) = delete;
    // Stops the notifications thread (its waits and its poll end at once)
    // and waits for it.
    ~Notifications();

    // Starts the notifications thread, which polls while a registration is
    // held and waits for one while none is; once. "failed to spawn thread"
    // when the system refuses a thread.
    Status start(const framework::AppHandle& app);

    // Takes the registration a page handed over after its practitioner
    // signed in: stored, then held, then the device it replaces deregistered
    // at the service, and the status announced. The same registration again
    // changes nothing. A device token that cannot be sent unchanged is
    // refused ("the device token cannot be sent: {}"); the credential
    // store's error leaves the program and the store as they were, and
    // deregisters the new device at the service unless a registration held
    // uses its token; a sign-out while the store was writing wins over the
    // sign-in. Blocks on the store (which may ask the user to unlock it) and
    // the service: the blocking pool.
    Result<NotificationsStatus> signed_in(const framework::AppHandle& app, const Registration& registration);

    // Gives the registration up: the poll stops, the stored one is deleted,
    // the badge cleared, the device deregistered at the service with the
    // token held (a failure only logged) and the status announced. Nothing
    // when none is held and none may be stored. The stored entry's removal
    // never waits for the store (it is made once the store answers), and
    // neither a sign-in waiting for the store nor a long poll in flight
    // holds it up. Blocks on the service: the blocking pool.
    void signed_out(const framework::AppHandle& app);

    // Reads the stored registration while it is not known; the one found is
    // held (unless a page signed in or out meanwhile) and the status
    // announced. The first read logs "notifications registered: {}" (after
    // "notifications registration not read: {}" when the store has not
    // answered), a later one "notifications registration read, registered:
    // {}". True once it is known, false while the store has not answered.
    // Blocks on the store for as long as it takes to answer: a thread.
    bool load_registration(const framework::AppHandle& app);

    // The status as it is now. Takes the settings lock when registered.
    NotificationsStatus status(const framework::AppHandle& app) const;

    // Keeps the practitioner's choice to see the patients' names in the
    // toasts, in the settings, and announces the status. "not signed in"
    // without a registration; the settings file's error when the save fails
    // (the change then stays in memory and nothing is announced).
    Result<NotificationsStatus> set_show_names(const framework::AppHandle& app, bool show);

    // A copy of the registration held, or none.
    std::optional<Registration> current_registration() const;
    // Puts `next` in place of the registration held and gives the previous
    // one back. Every call, also from none to none, starts a new generation
    // and wakes the notifications thread out of any wait.
    std::optional<Registration> replace_registration(std::optional<Registration> next);

    // Shows one toast and remembers the page it opens: a toast that cannot
    // be shown is logged, and its page stays remembered. Any thread.
    void show_push(framework::Toasts& toasts, const workstation::DesktopPush& push, bool show_names);

    // Opens the page of a clicked toast in a new window. A toast without a
    // remembered page does nothing; a path that is not one of the site's
    // logs "notification route refused". Any thread.
    void open_route(const framework::AppHandle& app, std::uint32_t toast_id);

    const NotificationRoutes& routes() const { return m_routes; }
    const std::string& api_base() const { return m_api_base; }

private:
    // The registration and its generation as the thread saw them, and a
    // token that is stopped at the next change (or when the object goes).
    struct Observed {
        std::optional<Registration> registration;
        std::uint64_t generation = 0;
        std::stop_token changed;
        bool closing = false;
    };

    // What the state lock guards: the registration held and its generation,
    // which every change of the registration advances.
    struct NotificationState {
        std::optional<Registration> registration;
        std::uint64_t generation = 0;
        // Whether the store has said what it keeps, or a page has signed in
        // or out since, which settles it too.
        bool known = false;
    };

    Notifications(workstation::ApiClient api, std::string api_base, std::shared_ptr<platform::CredentialStore> store,
                  NotificationsHooks hooks, Clock& clock);

    NotificationsStatus status(SettingsState& settings) const;
    Observed observe() const;
    bool generation_is(std::uint64_t generation) const;
    // Puts `next` in place, starts a new generation and wakes the thread;
    // the state lock is held.
    std::optional<Registration> swap_registration(std::optional<Registration> next);
    // After the service forgot the device: clears the registration and its
    // stored entry, unless a new one came since `generation`.
    void forget_device(std::uint64_t generation);
    // The notifications thread's body: the loop, until the object goes.
    void run_notification_thread(framework::AppHandle app, std::shared_ptr<SettingsState> settings,
                                 std::weak_ptr<framework::Toasts> toasts, std::shared_ptr<std::atomic<bool>> orphaned);
    // One long poll after another while a registration is held, a wait for
    // one while none is. `orphaned` is set when the thread itself ended this
    // object.
    void poll_notifications(const framework::AppHandle& app, SettingsState& settings,
                            const std::weak_ptr<framework::Toasts>& toasts, const std::atomic<bool>& orphaned);
    void announce(const NotificationsStatus& status) const;

    const workstation::ApiClient m_api;
    const std::string m_api_base;
    const std::shared_ptr<platform::CredentialStore> m_store;
    const NotificationsHooks m_hooks;
    Clock& m_clock;
    std::atomic<bool> m_loaded_before{false};

    // Serialises whole sign-ins, which write the same stored entry: the
    // second waits for the first. Taken before the state lock, never after
    // it. Sign-outs and the forgetting of a device do not take it: they
    // never wait for the store.
    std::mutex m_sign_in_mutex;

    // The state lock: held only to copy or swap, never across a call out.
    mutable std::mutex m_mutex;
    NotificationState m_state;
    bool m_closing = false;

    NotificationRoutes m_routes;
    // Stopped, and replaced, at every change of the registration (under the
    // state lock), which ends the thread's wait or poll at once.
    std::stop_source m_wakeup;
    std::atomic<std::uint32_t> m_next_id{1};

    std::thread m_thread;
    // Shared with the thread, which outlives this object when it ended it.
    std::shared_ptr<std::atomic<bool>> m_orphaned;
};

// The one handler of toast activations: a click on a toast's body opens its
// page; every other activation is ignored. On a thread of the toast service.
void on_notification_action(const framework::AppHandle& app, Notifications& notifications,
                            const framework::ToastActivation& activation);

// Whether a window of the program is in view: visible and not minimised (a
// window whose minimised state cannot be had counts as in view; one whose
// visibility cannot be had does not).
bool any_window_showing(const framework::AppHandle& app);

}  // namespace zelmar::notifications
