#pragma once

// The Secret Service as the calls of one credential store reach it: one
// service proxy of libsecret's with one session open, shared by every call
// and thread while the same process owns the service's name. (A session
// stays in the service until the program's connection ends: one per call
// would pile up.) When the service leaves the bus or another process takes
// the name over, the next call opens a new one there.
//
// The proxy is opened and lives on the watch's thread, so that what it hears
// of the bus is taken in there; the calls use it from theirs.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gio/gio.h>

#include "base/result.h"

typedef struct _SecretService SecretService;

namespace zelmar::platform::secret_service {

class ServiceWatch;

class SharedSession {
public:
    // What a call holds of the service for as long as it needs it.
    struct Link {
        std::shared_ptr<SecretService> service;  // with its session open
        std::string owner;                       // the unique name it was opened with
        GDBusConnection* bus() const;
    };

    // `watch` must outlive every call of get(), and end before this does.
    explicit SharedSession(ServiceWatch& watch) : m_watch(watch) {}
    SharedSession(const SharedSession&) = delete;
    SharedSession& operator=(const SharedSession&) = delete;

    // The shared service of the name's present owner, opened now when there
    // is none (which may start the service on demand); waits for that.
    // Any thread but the watch's. The open's error, or "the Secret Service
    // left the bus" when `call` is cancelled.
    Result<Link> get(GCancellable* call);

    // On the watch's thread. The service left the bus: its link is not used
    // again, nor one being opened now.
    void forget();
    // The name is owned by `owner` now: a link opened with another owner is
    // not used again.
    void keep_only(const std::string& owner);

private:
    // On the watch's thread.
    void open(std::uint64_t attempt);

    ServiceWatch& m_watch;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<Link> m_link;
    std::uint64_t m_attempts = 0;
    // The open under way whose link will be used (none once forgotten).
    std::uint64_t m_opening = 0;
    // The last open that failed, and why.
    std::uint64_t m_failed = 0;
    std::string m_failure;
};

}  // namespace zelmar::platform::secret_service
