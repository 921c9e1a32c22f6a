#pragma once

// The Secret Service on the session bus as the credential store follows it:
// who owns its name (a service that leaves the bus can no longer answer the
// calls waiting for it; one that comes back, or another process that takes
// the name over, can answer them now) and whether its collections are locked
// (one turning unlocked by other means, as by the user's login or another
// program, can answer now too).
//
// It runs on a thread of its own with a main context of its own, so that it
// hears the bus whether or not the program's main loop runs, from the store's
// making to its end.

#include <functional>
#include <memory>
#include <thread>

#include <glib.h>

namespace zelmar::platform::secret_service {

class ServiceWatch {
public:
    // Called on the watch's thread; they must not block.
    struct Events {
        // The name was owned and no longer is. The first report of a name
        // nobody owns yet is none: a service being started on demand (D-Bus
        // activation) is not on the bus until it is ready.
        std::function<void()> departed;
        // The service may answer calls it could not answer before: it came
        // onto the bus after the watch began (or another process took the
        // name over), or one of its collections turned from locked to
        // unlocked. Other changes of a collection are not told.
        std::function<void()> answerable;
    };

    // Begins at once; a session bus that cannot be reached leaves it silent.
    explicit ServiceWatch(Events events);
    // Ends the watch and its thread; no event is called after.
    ~ServiceWatch();
    ServiceWatch(const ServiceWatch&) = delete;
    ServiceWatch& operator=(const ServiceWatch&) = delete;

private:
    class Listener;  // the watch's state, on its thread

    std::unique_ptr<Listener> m_listener;
    GMainContext* m_context;
    GMainLoop* m_loop;
    std::thread m_thread;
};

}  // namespace zelmar::platform::secret_service
