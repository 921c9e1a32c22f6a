// The notifications thread: one long poll after another while a registration
// is held, a wait for one while none is.

#include <algorithm>

#include "base/log.h"
#include "base/long_poll_pace.h"
#include "core/settings.h"
#include "notifications/notifications.h"

namespace zelmar::notifications {

std::chrono::seconds next_backoff(std::chrono::seconds backoff)
{
    return std::min(backoff * 2, longest_backoff);
}

std::optional<std::uint32_t> badge_after_batch(std::size_t messages, std::uint32_t unread, bool window_showing)
{
    // A poll that ran out with nothing new while the user looks at a window
    // keeps the badge the pages may have set.
    if (messages == 0 && window_showing)
        return std::nullopt;
    return unread;
}

void Notifications::run_notification_thread(framework::AppHandle app, std::shared_ptr<SettingsState> settings,
                                            std::weak_ptr<framework::Toasts> toasts,
                                            std::shared_ptr<std::atomic<bool>> orphaned)
{
    poll_notifications(app, *settings, toasts, *orphaned);
}

void Notifications::poll_notifications(const framework::AppHandle& app, SettingsState& settings,
                                       const std::weak_ptr<framework::Toasts>& toasts,
                                       const std::atomic<bool>& orphaned)
{
    auto backoff = first_backoff;
    LongPollPace pace(m_clock);
    std::optional<std::uint64_t> paced_generation;
    for (;;) {
        const Observed seen = observe();
        if (seen.closing)
            return;
        if (!seen.registration) {
            m_clock.sleep_for(registration_wait, seen.changed);
            continue;
        }
        // A new registration is polled at once; only the service's own quick
        // answers are held to the pace.
        if (seen.generation != paced_generation)
            pace.restart();
        paced_generation = seen.generation;
        if (!pace.begin(seen.changed))
            continue;

        // A change of the registration stops the poll in flight: its answer
        // would belong to a device that is no longer ours.
        auto answer = m_api.next_desktop_pushes(seen.registration->token, long_poll_wait, seen.changed);
        if (!generation_is(seen.generation) || seen.changed.stop_requested())
            continue;

        if (answer) {
            backoff = first_backoff;
            const bool show_names = shows_names_for(settings, seen.registration->practitioner_id);
            if (auto service = toasts.lock()) {
                for (const auto& push : answer->messages)
                    show_push(*service, push, show_names);
            }
            // Letting go of the toast service may have ended this object.
            if (orphaned)
                return;
            const bool looked_at = answer->messages.empty() && any_window_showing(app);
            if (auto count = badge_after_batch(answer->messages.size(), answer->unread, looked_at))
                m_hooks.set_badge(*count);
            continue;
        }

        if (answer.error().status == 401) {
            // Said once the stored registration is gone, as it says.
            forget_device(seen.generation);
            log::info(log_target, "notifications device no longer valid; forgotten");
            m_hooks.set_badge(0);
            announce(status(settings));
            continue;
        }

        log::info(log_target, "notifications poll failed: {}; again in {}s", answer.error().text(), backoff.count());
        m_clock.sleep_for(backoff, seen.changed);
        // Doubled also after a wait that a sign-in cut short.
        backoff = next_backoff(backoff);
    }
}

}  // namespace zelmar::notifications
