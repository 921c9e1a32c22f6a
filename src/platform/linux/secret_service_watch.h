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
// making to its end. The store's other work that must hear the bus for a
// while (the shared service proxy, the prompts) runs there too (run, step).

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gio/gio.h>

namespace zelmar::platform::secret_service {

class ServiceWatch {
public:
    // Called on the watch's thread; they must not block.
    struct Events {
        // The name was owned and no longer is. The first report of a name
        // nobody owns yet is none: a service being started on demand (D-Bus
        // activation) is not on the bus until it is ready.
        std::function<void()> departed;
        // The service came onto the bus after the watch began, or another
        // process took the name over: its unique name. (The first report of
        // a service already there is none.)
        std::function<void(const std::string& owner)> arrived;
        // A collection seen locked is now unlocked: its path. Other changes
        // of a collection are not told here.
        std::function<void(const std::string& collection)> unlocked;
        // Something the calls waiting for a collection look at may have
        // changed: a collection was made, removed, locked or unlocked, or the
        // owner changed. Told at once, before any look of the watch's own.
        std::function<void()> changed;
    };

    // Begins at once; a session bus that cannot be reached leaves it silent.
    explicit ServiceWatch(Events events);
    // Ends the watch and its thread, the steps under way with it; no event,
    // task or step's answer is called after. The tasks given before run
    // first: a proxy made on the watch's thread is best let go there, so
    // that the clean-up GDBus does in its context is done.
    ~ServiceWatch();
    ServiceWatch(const ServiceWatch&) = delete;
    ServiceWatch& operator=(const ServiceWatch&) = delete;

    // Runs `task` on the watch's thread, soon, with the watch's context as
    // that thread's default; never on the calling thread. Any thread.
    void run(std::function<void()> task);

    // The rest is for the watch's thread (a task, an event, a step's answer).

    // The session bus; null when there is none.
    GDBusConnection* bus() const;

    // An asynchronous step, `begin(cancellable, callback, data)`, whose
    // result `done` gets on the watch's thread. The watch's end cancels the
    // steps under way and waits for them, without calling their `done`.
    using Begin = std::function<void(GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data)>;
    void step(const Begin& begin, std::function<void(GAsyncResult* result)> done);

    // A method call to `destination` (a unique name: it never starts a
    // service), as a step: `done` gets the reply or the error (the other one
    // is null; neither is kept past the call). Without a bus, `done` gets an
    // error at once.
    void call(const std::string& destination, const std::string& path, const char* interface, const char* method,
              GVariant* parameters, const GVariantType* reply, int timeout_ms,
              std::function<void(GVariant* reply, GError* error)> done);

private:
    class Listener;  // the watch's state, on its thread

    std::unique_ptr<Listener> m_listener;
    GMainContext* m_context;
    GMainLoop* m_loop;
    std::thread m_thread;
};

}  // namespace zelmar::platform::secret_service
