#pragma once

// A wait on a condition variable that a GCancellable ends too, for the
// credential store's calls: the service leaving the bus cancels them, from
// the thread that hears it.

#include <condition_variable>
#include <functional>
#include <mutex>

#include <gio/gio.h>

namespace zelmar::platform::secret_service {

// Waits on `changed` until `done()` holds (checked with `mutex` held) or
// `cancellable` is cancelled; true when done. The caller holds no lock on
// `mutex`; whoever makes `done()` true notifies `changed` after changing its
// state under `mutex`.
bool wait_unless_cancelled(std::mutex& mutex, std::condition_variable& changed, GCancellable* cancellable,
                           const std::function<bool()>& done);

}  // namespace zelmar::platform::secret_service
