#include "platform/linux/cancellable_wait.h"

namespace zelmar::platform::secret_service {

namespace {

struct Waker {
    std::mutex& mutex;
    std::condition_variable& changed;
};

}  // namespace

bool wait_unless_cancelled(std::mutex& mutex, std::condition_variable& changed, GCancellable* cancellable,
                           const std::function<bool()>& done)
{
    Waker waker{mutex, changed};
    // Connected before the lock is taken: a cancellable already cancelled
    // runs the handler here at once, and the handler takes the lock so that
    // its wake-up cannot fall between a look and the wait.
    const gulong handler = g_cancellable_connect(
        cancellable, G_CALLBACK(+[](GCancellable*, gpointer data) {
            auto* waker = static_cast<Waker*>(data);
            { std::lock_guard lock(waker->mutex); }
            waker->changed.notify_all();
        }),
        &waker, nullptr);
    bool finished = false;
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] {
            finished = done();
            return finished || g_cancellable_is_cancelled(cancellable);
        });
    }
    // Without the lock: the disconnection waits for a handler under way,
    // which takes it.
    g_cancellable_disconnect(cancellable, handler);
    return finished;
}

}  // namespace zelmar::platform::secret_service
