#pragma once

// The workstation: the one object through which the program acts as the
// practice's workstation of the service. It owns the session with the
// workstation token, the status that the tray and the pages show, and the
// stop flag that its threads watch. Set-up creates one, registers it as
// application state and starts it once; it lives until the process ends.
//
// Every change of the status goes through publish_status, which tells the
// tray and then the pages, after unlocking and only when something changed.
// No lock of the workstation is held across a service call, a credential
// store call, or a hook.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "core/i18n/lang.h"
#include "platform/credential_store.h"
#include "workstation/session.h"
#include "workstation/status.h"

namespace zelmar::framework {
class AppHandle;
}

namespace zelmar::platform {
class CredentialStore;
class HttpClient;
class PrintQueues;
class UsbPrinterDevices;
}

namespace zelmar::workstation::printing {
struct PrintEvent;
}

namespace zelmar::workstation {

// How the workstation tells the layers above it that its status changed. Both
// run on the thread that made the change, with a copy of the new status, tray
// first; an empty slot is skipped.
struct WorkstationHooks {
    // The tray's status lines.
    std::function<void(const WorkstationStatus&)> refresh_tray;
    // The pages' event zelmar-desktop:workstation.
    std::function<void(const WorkstationStatus&)> emit_event;
};

// What the workstation is made with besides its address.
struct WorkstationParts {
    // Where the token is kept (the program's: the Secret Service).
    std::shared_ptr<platform::CredentialStore> credentials;
    WorkstationHooks hooks;
    // The clock of the retry waits and the pairing check; none: real_clock().
    Clock* clock = nullptr;
    // The HTTP client of the session's ApiClient; none: the program's client.
    std::shared_ptr<platform::HttpClient> http;
    // How long a page's call that needs to know the token waits for its
    // read (a pairing, a sign-in report).
    std::chrono::milliseconds answer_wait = platform::credential_answer_wait;
    // The USB printers and the print queues that the printing workers use;
    // none: the system's.
    std::shared_ptr<platform::UsbPrinterDevices> usb_printers;
    std::shared_ptr<platform::PrintQueues> print_queues;
};

class Workstation {
public:
    // Makes the API client for the address (its error is the only failure).
    // The stored token is not read here: until load_token has the store's
    // answer the computer shows as not paired and the token is not known
    // yet, and nothing is paired over it. Starts no thread.
    static Result<std::shared_ptr<Workstation>> create(std::string_view api_base, bool auto_pair,
                                                       WorkstationParts parts);

    // Reads the language once and starts the workstation's threads, which
    // run until the process ends: the hourly pairing check, and beside it the
    // workers that watch the card readers and the printers. Fails with
    // "failed to spawn thread".
    static Status start(const std::shared_ptr<Workstation>& self, const framework::AppHandle& app);

    Workstation(const Workstation&) = delete;
    Workstation& operator=(const Workstation&) = delete;
    ~Workstation();

    // A copy of the status.
    WorkstationStatus status() const;

    // Reads the stored token while it is not known; the token found is held
    // and the status shows it. The first read logs "workstation API {},
    // paired: {}" (after "workstation token not read: {}" when the store
    // has not answered), a later one "workstation token read, paired: {}".
    // True once the token is known, false while the store has not answered.
    // Blocks on the store for as long as it takes to answer: never the main
    // thread.
    bool load_token();

    // The only way to change the status: `change` runs under the status
    // lock (it must take no other lock and call nothing out); when the status
    // differs afterwards, the hooks get a copy of it once the lock is
    // released. Any thread.
    void publish_status(const std::function<void(WorkstationStatus&)>& change);

    void set_last_line(std::string line);
    void set_reader_count(std::uint32_t count);
    // What a printing worker tells: the printers' labels, or the line of a
    // job's outcome in `lang` ("{time}: printed", "{time}: printing failed
    // ({error})") at the clock's local time.
    void apply_print_event(const printing::PrintEvent& event, i18n::Lang lang);
    // The tray's connect action: the revocation is no longer shown.
    void clear_revoked();

    // --- pairing, the pairing check and the sign-in reports. Each blocks on
    // the service or the credential store: the pool or a thread of its own,
    // never the main thread. `app` reaches the settings and the offline cache.

    // Pairs with a typed code: the new status, or "already_paired",
    // "invalid_code", the service's detail, "pairing_failed" (also for a
    // token that cannot be sent, which is not kept), the credential store's
    // text, or "the credential store has not answered yet" when it has not
    // said within the answer wait whether a token is stored already. The
    // store is made ready for the token before the code goes out (a failure
    // sends nothing); a token the store then refuses is revoked at the
    // service, and nothing is kept. No retry.
    Result<WorkstationStatus> pair(const framework::AppHandle& app, std::string_view typed_code);
    // Asks the service who this workstation is: a 401 is a revocation, any
    // other failure is logged and changes nothing.
    void check_pairing(const framework::AppHandle& app);
    // Saves workstation_declined as !on, then shows auto_pair = on.
    void set_auto_pair(const framework::AppHandle& app, bool on);
    // Tells the service (a failure is logged), then forgets the token, wipes
    // the offline cache and declines automatic pairing, whatever the service
    // said.
    void unpair(const framework::AppHandle& app);
    // The service answered 401 to a request made with `token`: unless a newer
    // token is held by now, forgets it, wipes the offline cache, declines
    // automatic pairing and shows the revocation. Sends nothing.
    void on_revoked(const framework::AppHandle& app, std::string_view token);
    // Reports the member signed in on this computer (none: signed out), by
    // the report schedule: nothing without a token; "revoked" after a 401;
    // else the service's detail or "offline"; "the credential store has not
    // answered yet" while the token is not known.
    Status set_signed_in(const framework::AppHandle& app, std::optional<std::string> access_token);

    // --- for the workstation's threads and their helpers

    const std::shared_ptr<WorkstationSession>& session() const { return m_session; }
    const std::shared_ptr<platform::UsbPrinterDevices>& usb_printers() const { return m_usb_printers; }
    const std::shared_ptr<platform::PrintQueues>& print_queues() const { return m_print_queues; }
    Clock& clock() const { return *m_clock; }
    // The shared stop flag; nothing in the program sets it.
    std::stop_token stop_token() const { return m_stop.get_token(); }
    // The language read at start: the threads' status lines stay in it.
    i18n::Lang language() const { return m_lang.load(); }

    // Starts a thread of the workstation with the shared stop flag; "failed
    // to spawn thread" when the system gives none.
    Status spawn(std::function<void(std::stop_token)> body);

    // Sets the stop flag and waits for the threads (tests: nothing in the
    // program stops them).
    void stop();

private:
    Workstation(std::shared_ptr<WorkstationSession> session, Clock& clock, WorkstationHooks hooks,
                WorkstationStatus status);

    const std::shared_ptr<WorkstationSession> m_session;
    std::chrono::milliseconds m_answer_wait = platform::credential_answer_wait;
    std::atomic<bool> m_token_read_before{false};
    std::shared_ptr<platform::UsbPrinterDevices> m_usb_printers;
    std::shared_ptr<platform::PrintQueues> m_print_queues;
    Clock* const m_clock;
    const WorkstationHooks m_hooks;
    std::stop_source m_stop;
    std::atomic<i18n::Lang> m_lang{i18n::Lang::En};

    mutable std::mutex m_status_mutex;
    WorkstationStatus m_status;

    std::mutex m_threads_mutex;
    std::vector<std::thread> m_threads;
};

// The pairing code as the service wants it: the ASCII letters and digits of
// the typed text, in order, letters upper-cased; everything else dropped.
std::string normalize_pairing_code(std::string_view typed);

// The hourly pairing check: the first as soon as the token is known (at once
// when it is), every later one at least 3600 s after the start of the one
// before, whatever its outcome; until the stop flag is set.
void pairing_check_thread(const std::shared_ptr<Workstation>& workstation, const framework::AppHandle& app,
                          std::stop_token stop);

// Runs unpair on a thread of its own (the tray, once the user confirmed).
Status unpair_thread(const std::shared_ptr<Workstation>& workstation, const framework::AppHandle& app);

}  // namespace zelmar::workstation
