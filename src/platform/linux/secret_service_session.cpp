/*
 * Hands out one shared libsecret service link. get, on callers' threads, returns the cached link,
 * or numbers a new attempt, posts open to the watch's thread and waits on m_changed until
 * m_opening moves off that attempt. open's completion stores the link or the failure only while
 * its attempt is still the one under way, then wakes the waiters. forget drops the link and
 * abandons the open under way, so a late result is discarded and waiters loop to start another
 * attempt; keep_only drops only a link opened under another owner.
 */
#include "platform/linux/secret_service_session.h"

#include <utility>

#include <libsecret/secret.h>

#include "platform/linux/cancellable_wait.h"
#include "platform/linux/secret_service_bus.h"
#include "platform/linux/secret_service_watch.h"

namespace zelmar::platform::secret_service {

GDBusConnection* SharedSession::Link::bus() const
{
    // The connection is borrowed from the proxy; no reference is taken.
    return g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get()));
}

Result<SharedSession::Link> SharedSession::get(GCancellable* call)
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_link)
            return *m_link;
        // Only the first caller starts an open; later callers wait on the same attempt number.
        if (!m_opening) {
            m_opening = ++m_attempts;
            m_watch.run([this, attempt = m_opening] { open(attempt); });
        }
        const std::uint64_t attempt = m_opening;
        lock.unlock();
        const bool ended = wait_unless_cancelled(m_mutex, m_changed, call, [&] { return m_opening != attempt; });
        lock.lock();
        if (!ended)
            return fail(std::string(left_text));
        // Otherwise the attempt was forgotten: for example, waiting on attempt 1 after forget set
        // m_opening to 0, the loop starts attempt 2, or returns a link that is already there.
        if (m_failed == attempt)
            return fail(m_failure);
        // Forgotten while it opened: a new one, unless it is there already.
    }
}

void SharedSession::forget()
{
    {
        std::lock_guard lock(m_mutex);
        m_link.reset();
        m_opening = 0;
    }
    // Waiters wake outside the lock, see m_opening no longer equal to their attempt, and loop.
    m_changed.notify_all();
}

void SharedSession::keep_only(const std::string& owner)
{
    std::lock_guard lock(m_mutex);
    if (m_link && m_link->owner != owner)
        m_link.reset();
}

void SharedSession::open(std::uint64_t attempt)
{
    m_watch.step(
        [](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
            secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable, callback,
                                data);
        },
        [this, attempt](GAsyncResult* result) {
            GError* error = nullptr;
            std::shared_ptr<SecretService> service(secret_service_open_finish(result, &error),
                                                   [](SecretService* service) {
                                                       if (service)
                                                           g_object_unref(service);
                                                   });
            if (error)
                g_dbus_error_strip_remote_error(error);
            // A proxy without a name owner counts as a failed open, with the error's text or
            // left_text.
            gchar* owner = service ? g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service.get())) : nullptr;
            {
                std::lock_guard lock(m_mutex);
                // A result whose attempt was forgotten is dropped here, and its service is
                // released with the shared pointer.
                if (m_opening == attempt) {
                    m_opening = 0;
                    if (service && owner) {
                        m_link = Link{std::move(service), owner};
                    } else {
                        m_failed = attempt;
                        m_failure = error && error->message ? error->message : std::string(left_text);
                    }
                }
            }
            g_free(owner);
            g_clear_error(&error);
            m_changed.notify_all();
        });
}

}  // namespace zelmar::platform::secret_service
