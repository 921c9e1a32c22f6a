// Toasts as freedesktop notifications through libnotify.

#include <algorithm>
#include <deque>
#include <mutex>

#include <libnotify/notify.h>

#include <fmt/format.h>

#include "base/log.h"
#include "framework/gtk/desktop_services.h"
#include "framework/gtk/service_thread.h"

namespace zelmar::framework::gtk {

namespace {

constexpr std::string_view log_target = "zelmar_desktop::notifications";
// The action a notification server reports for a click on the body.
constexpr const char* default_action = "default";

// A toast is held (with its click handler) until the server says it closed;
// a server that never says so would have every toast of the run held. The
// last ones shown are kept, as many as the notifications keep the pages of;
// an older toast's click is lost, as its page would be.
constexpr std::size_t kept_toasts = 200;

// libnotify keeps one D-Bus proxy for the process, whose signals (a click,
// a close) are dispatched in the main context it was made in. Every libnotify
// call runs on this one thread, so the proxy is made and heard here, and the
// activations reach the program on a thread of the service.
ServiceThread& toast_thread()
{
    static auto* thread = new ServiceThread("zelmar-toasts");
    return *thread;
}

class NotifyToasts final : public Toasts {
public:
    ~NotifyToasts() override
    {
        toast_thread().run([this] {
            for (auto& shown : m_shown)
                forget(shown.notification);
            m_shown.clear();
        });
    }

    Status show(const Toast& toast) override
    {
        Status shown = ok();
        toast_thread().run([&] { shown = show_here(toast); });
        return shown;
    }

    void on_action(std::function<void(const ToastActivation&)> handler) override
    {
        std::function<void(const ToastActivation&)> old;
        std::lock_guard lock(m_mutex);
        old = std::exchange(m_handler, std::move(handler));
    }

private:
    struct ActionTarget {
        NotifyToasts* toasts;
        std::uint32_t id;
    };

    // On the toast thread.
    bool server_reads_markup()
    {
        if (!m_markup) {
            GList* caps = notify_get_server_caps();
            if (!caps)
                return true;  // not known yet: escaping is the safe side
            bool markup = false;
            for (GList* cap = caps; cap; cap = cap->next)
                markup = markup || g_strcmp0(static_cast<const char*>(cap->data), "body-markup") == 0;
            g_list_free_full(caps, g_free);
            m_markup = markup;
        }
        return *m_markup;
    }

    Status show_here(const Toast& toast)
    {
        std::string body = toast.body;
        if (server_reads_markup()) {
            gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
            body = escaped;
            g_free(escaped);
        }
        NotifyNotification* notification = notify_notification_new(toast.title.c_str(), body.c_str(), nullptr);
        notify_notification_add_action(notification, default_action, "Open", on_activated,
                                       new ActionTarget{this, toast.id},
                                       [](gpointer owned) { delete static_cast<ActionTarget*>(owned); });
        g_signal_connect(notification, "closed", G_CALLBACK(on_closed), this);
        GError* error = nullptr;
        if (!notify_notification_show(notification, &error)) {
            std::string text = error ? error->message : "the notification was not shown";
            if (error)
                g_error_free(error);
            forget(notification);
            return fail(text);
        }
        // A toast shown again under its id replaces the older one's actions.
        if (auto it = std::ranges::find(m_shown, toast.id, &Shown::id); it != m_shown.end()) {
            forget(it->notification);
            m_shown.erase(it);
        }
        m_shown.push_back({toast.id, notification});
        if (m_shown.size() > kept_toasts) {
            forget(m_shown.front().notification);
            m_shown.pop_front();
        }
        return ok();
    }

    void forget(NotifyNotification* notification)
    {
        g_signal_handlers_disconnect_by_data(notification, this);
        g_object_unref(notification);
    }

    static void on_activated(NotifyNotification*, char* action, gpointer data)
    {
        auto* target = static_cast<ActionTarget*>(data);
        ToastActivation activation;
        activation.action_id = g_strcmp0(action, default_action) == 0 ? std::string(toast_tap_action) : std::string(action);
        activation.toast_id = target->id;
        std::function<void(const ToastActivation&)> handler;
        {
            std::lock_guard lock(target->toasts->m_mutex);
            handler = target->toasts->m_handler;
        }
        if (handler)
            handler(activation);
        else
            log::info(log_target, "toast {} action {} with no handler", target->id, activation.action_id);
    }

    static void on_closed(NotifyNotification* notification, gpointer data)
    {
        auto* self = static_cast<NotifyToasts*>(data);
        auto& shown = self->m_shown;
        if (auto it = std::ranges::find(shown, notification, &Shown::notification); it != shown.end()) {
            self->forget(notification);
            shown.erase(it);
        }
    }

    std::mutex m_mutex;
    std::function<void(const ToastActivation&)> m_handler;
    struct Shown {
        std::uint32_t id;
        NotifyNotification* notification;
    };

    // The toast thread only; oldest first.
    std::deque<Shown> m_shown;
    std::optional<bool> m_markup;
};

}  // namespace

Result<std::shared_ptr<Toasts>> make_notify_toasts(const std::string& app_name)
{
    bool started = false;
    toast_thread().run([&] { started = notify_is_initted() || notify_init(app_name.c_str()); });
    if (!started)
        return fail("the desktop notifications cannot start");
    return std::shared_ptr<Toasts>(std::make_shared<NotifyToasts>());
}

}  // namespace zelmar::framework::gtk
