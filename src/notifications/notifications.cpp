#include "notifications/notifications.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "core/settings.h"
#include "core/site.h"
#include "platform/credential_store.h"
#include "workstation/session.h"

namespace zelmar::notifications {

namespace {

// What becomes of the device of a sign-in that could not be kept, as the
// log tells it.
std::string give_up_device(const workstation::ApiClient& api, std::string_view token,
                           const std::optional<Registration>& held)
{
    // The page made the device at the service; kept nowhere here, it would
    // stay there for nothing. A registration still held under the same token
    // (only the practitioner or the language changed) is using it.
    if (held && held->token == token)
        return "the device is still in use";
    if (auto gone = api.delete_desktop_device(token); !gone)
        return fmt::format("the device was not deregistered ({})", gone.error().text());
    return "the device was deregistered";
}

}  // namespace

bool shows_names_for(SettingsState& settings, std::string_view practitioner_id)
{
    auto guard = settings.lock();
    return std::ranges::find(guard->names_hidden_for, practitioner_id) == guard->names_hidden_for.end();
}

Result<std::shared_ptr<Notifications>> Notifications::create(std::string api_base,
                                                              std::shared_ptr<platform::CredentialStore> store,
                                                              NotificationsHooks hooks, Clock& clock)
{
    auto api = TRY(workstation::ApiClient::create(api_base));
    return std::shared_ptr<Notifications>(
        new Notifications(std::move(api), std::move(api_base), std::move(store), std::move(hooks), clock));
}

Notifications::Notifications(workstation::ApiClient api, std::string api_base,
                             std::shared_ptr<platform::CredentialStore> store, NotificationsHooks hooks, Clock& clock)
    : m_api(std::move(api)),
      m_api_base(std::move(api_base)),
      m_store(std::move(store)),
      m_hooks(std::move(hooks)),
      m_clock(clock)
{
}

bool Notifications::load_registration(const framework::AppHandle& app)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_state.known)
            return true;
    }
    auto stored = registration_entry(m_store, m_api_base).lookup();
    const bool first = !m_loaded_before.exchange(true);
    if (!stored) {
        if (first) {
            log::info(log_target, "notifications registration not read: {}", stored.error().text);
            log::info(log_target, "notifications registered: false");
        }
        return false;
    }
    if (*stored) {
        // Every poll would fail with it before it is sent; without it the
        // practitioner can sign in again.
        if (auto fault = workstation::token_fault((*stored)->token)) {
            log::info(log_target, "stored notifications registration ignored: the device token cannot be sent: {}",
                      *fault);
            stored->reset();
        }
    }
    const bool registered = stored->has_value();
    bool taken = false;
    {
        std::lock_guard lock(m_mutex);
        // A page that signed in or out meanwhile said what holds now.
        taken = !m_state.known;
        if (taken) {
            m_state.known = true;
            if (registered)
                swap_registration(std::move(*stored));
        }
    }
    // Announced first, logged after: a reader of the log finds the status told.
    if (taken && registered)
        announce(status(app));
    if (first)
        log::info(log_target, "notifications registered: {}", taken && registered);
    else if (taken)
        log::info(log_target, "notifications registration read, registered: {}", registered);
    return true;
}

Notifications::~Notifications()
{
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
        m_wakeup.request_stop();
    }
    if (!m_thread.joinable())
        return;
    // The thread itself may let go of the last reference (the toast service,
    // whose click handler holds this object, ended while it showed a toast):
    // it is told to touch nothing of this object any more, and left to end.
    if (m_thread.get_id() == std::this_thread::get_id()) {
        m_orphaned->store(true);
        m_thread.detach();
    } else {
        m_thread.join();
    }
}

Status Notifications::start(const framework::AppHandle& app)
{
    if (m_thread.joinable())
        return ok();
    // Taken now, so that the thread never looks in a registry that the end
    // of the application is emptying. The toast service is held weakly: its
    // click handler holds this object, which holds the thread.
    auto settings = app.state<SettingsState>();
    std::weak_ptr<framework::Toasts> toasts = app.state<framework::Toasts>();
    m_orphaned = std::make_shared<std::atomic<bool>>(false);
    try {
        m_thread = std::thread(&Notifications::run_notification_thread, this, app, std::move(settings),
                               std::move(toasts), m_orphaned);
    } catch (const std::system_error&) {
        return fail("failed to spawn thread");
    }
    return ok();
}

NotificationsStatus Notifications::status(const framework::AppHandle& app) const
{
    return status(*app.state<SettingsState>());
}

NotificationsStatus Notifications::status(SettingsState& settings) const
{
    auto registration = current_registration();
    if (!registration)
        return {};
    return {
        .registered = true,
        .practitioner_id = registration->practitioner_id,
        .language = registration->language,
        .show_names = shows_names_for(settings, registration->practitioner_id),
    };
}

Result<NotificationsStatus> Notifications::signed_in(const framework::AppHandle& app, const Registration& registration)
{
    // Refused here rather than on every poll, where the service would never
    // hear of it.
    if (auto fault = workstation::token_fault(registration.token))
        return fail(fmt::format("the device token cannot be sent: {}", *fault));
    std::lock_guard sign_in(m_sign_in_mutex);
    std::uint64_t generation = 0;
    bool same = false;
    {
        std::lock_guard lock(m_mutex);
        same = m_state.registration == registration;
        generation = m_state.generation;
    }
    if (same)
        return status(app);
    // Stored first: a store that fails leaves the program and the store as
    // they were. A sign-in is the user's own request: the store may ask them
    // to unlock it.
    m_store->user_asked();
    auto entry = registration_entry(m_store, m_api_base);
    if (auto stored = entry.store(registration); !stored) {
        log::info(log_target, "notifications sign-in not kept: the registration was not stored ({}); {}",
                  stored.error().text, give_up_device(m_api, registration.token, current_registration()));
        return fail(std::move(stored.error().text));
    }
    std::optional<Registration> previous;
    bool overtaken = false;
    {
        std::lock_guard lock(m_mutex);
        overtaken = m_state.generation != generation;
        if (!overtaken)
            previous = swap_registration(registration);
    }
    if (overtaken) {
        // Signed out (or the service forgot the device) while the store
        // wrote: that came later and holds; what was written goes again.
        entry.forget();
        log::info(log_target, "notifications sign-in overtaken by a sign-out");
        return status(app);
    }
    if (previous) {
        // The device that was replaced goes by its own token, without a look
        // at the new one: also when only the practitioner or the language
        // changed, and also when both tokens are the same.
        if (auto gone = m_api.delete_desktop_device(previous->token); !gone)
            log::info(log_target, "the previous notifications device was not deregistered: {}", gone.error().text());
    }
    log::info(log_target, "notifications signed in");
    auto now = status(app);
    announce(now);
    return now;
}

void Notifications::signed_out(const framework::AppHandle& app)
{
    bool known = false;
    std::optional<Registration> previous;
    {
        std::lock_guard lock(m_mutex);
        known = m_state.known;
        // The replacement stops a long poll in flight at once.
        previous = swap_registration(std::nullopt);
    }
    // Noted at once, made once the store answers: a registration the start
    // could not read yet never comes back either.
    if (previous || !known)
        forget_stored_registration(m_store, m_api_base);
    if (!previous)
        return;
    m_hooks.set_badge(0);
    if (auto gone = m_api.delete_desktop_device(previous->token); !gone)
        log::info(log_target, "notifications device not deregistered ({}); forgotten here", gone.error().text());
    log::info(log_target, "notifications signed out");
    announce(status(app));
}

Result<NotificationsStatus> Notifications::set_show_names(const framework::AppHandle& app, bool show)
{
    auto registration = current_registration();
    if (!registration)
        return fail("not signed in");
    const std::string& id = registration->practitioner_id;
    TRY_STATUS(app.state<SettingsState>()->change([&](Settings& settings) {
        std::erase(settings.names_hidden_for, id);
        if (!show)
            settings.names_hidden_for.push_back(id);
    }));
    auto now = status(app);
    announce(now);
    return now;
}

std::optional<Registration> Notifications::current_registration() const
{
    std::lock_guard lock(m_mutex);
    return m_state.registration;
}

std::optional<Registration> Notifications::replace_registration(std::optional<Registration> next)
{
    std::lock_guard lock(m_mutex);
    return swap_registration(std::move(next));
}

std::optional<Registration> Notifications::swap_registration(std::optional<Registration> next)
{
    ++m_state.generation;
    m_state.known = true;
    std::swap(m_state.registration, next);
    m_wakeup.request_stop();
    m_wakeup = std::stop_source();
    return next;
}

Notifications::Observed Notifications::observe() const
{
    std::lock_guard lock(m_mutex);
    return {m_state.registration, m_state.generation, m_wakeup.get_token(), m_closing};
}

bool Notifications::generation_is(std::uint64_t generation) const
{
    std::lock_guard lock(m_mutex);
    return m_state.generation == generation;
}

void Notifications::forget_device(std::uint64_t generation)
{
    bool cleared = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_state.generation == generation && m_state.registration)
            cleared = swap_registration(std::nullopt).has_value();
    }
    if (cleared)
        forget_stored_registration(m_store, m_api_base);
}

void Notifications::show_push(framework::Toasts& toasts, const workstation::DesktopPush& push, bool show_names)
{
    const std::uint32_t id = m_next_id.fetch_add(1);
    m_routes.add(id, push.path);
    log::info(log_target, "notification {}", push.id);
    if (auto shown = toasts.show(push_toast(id, push, show_names)); !shown)
        log::info(log_target, "notification not shown: {}", shown.error().text);
}

void Notifications::open_route(const framework::AppHandle& app, std::uint32_t toast_id)
{
    auto path = m_routes.find(toast_id);
    if (!path)
        return;
    auto address = m_hooks.resolve_site_path(app.state<Site>()->url, *path);
    if (!address) {
        log::info(log_target, "notification route refused");
        return;
    }
    if (auto opened = m_hooks.open_window(*address); !opened)
        log::info(log_target, "notification window not opened: {}", opened.error().text);
}

void Notifications::announce(const NotificationsStatus& status) const
{
    m_hooks.on_status(status);
}

void on_notification_action(const framework::AppHandle& app, Notifications& notifications,
                            const framework::ToastActivation& activation)
{
    if (activation.action_id == framework::toast_tap_action && activation.toast_id)
        notifications.open_route(app, *activation.toast_id);
}

bool any_window_showing(const framework::AppHandle& app)
{
    for (const auto& window : app.windows()) {
        auto visible = window.is_visible();
        if (!visible || !*visible)
            continue;
        auto minimized = window.is_minimized();
        if (!minimized || !*minimized)
            return true;
    }
    return false;
}

framework::Toast push_toast(std::uint32_t toast_id, const workstation::DesktopPush& push, bool show_names)
{
    return {
        .id = toast_id,
        .title = push.title,
        .body = show_names ? push.body : push.body_without_name,
    };
}

}  // namespace zelmar::notifications
