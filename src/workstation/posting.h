#pragma once

// What happens to each card read: the watcher's sink tells the user at once
// that a good read is being sent, takes the holder's name out of the identity
// file, and starts one short-lived posting thread per read, which posts it to
// the service (or reports a chip that could not be read) and writes the
// outcome as the status's last line in the user's language.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "framework/app.h"
#include "core/i18n/lang.h"
#include "workstation/belpic.h"
#include "workstation/read_outcome.h"
#include "workstation/status.h"
#include "workstation/watcher.h"

namespace zelmar::platform {
class Pcsc;
}

namespace zelmar::workstation {

class Workstation;

// The status line of an outcome in the language, {time} from the clock, or
// none (a read interrupted by its card leaves the last line as it was). Only
// the first three outcomes show the holder's name.
std::optional<std::string> outcome_line(i18n::Lang lang, const ReadOutcome& outcome,
                                        const std::optional<std::string>& name, const Clock& clock);

// The holder's given names (tag 8) and surname (tag 7) of the identity file,
// the empty ones left out, joined by a space; none when neither is there or
// the file does not parse.
std::optional<std::string> holder_name(const ChipRead& read);

// Posts one read and words its outcome: the body of a posting thread. A
// revocation is handed to the workstation.
void post_read_thread(const framework::AppHandle& app, const std::shared_ptr<Workstation>& workstation,
                      ChipReadResult read, std::optional<std::string> name, i18n::Lang lang);

// The receiver of the card-reader watcher's events, on the watcher's thread.
class WatcherSink {
public:
    WatcherSink(std::shared_ptr<Workstation> workstation, framework::AppHandle app, i18n::Lang lang);
    // Waits for the posting threads it started: a watcher that stops (tests)
    // leaves none behind. Their retry waits end on the workstation's stop.
    ~WatcherSink();
    WatcherSink(const WatcherSink&) = delete;
    WatcherSink& operator=(const WatcherSink&) = delete;

    // The reader count goes to the status; each read starts a posting
    // thread, which the watcher does not wait for (a good read on a paired
    // computer first shows "{time}: sending the read…").
    void handle_watcher_event(WatcherEvent event);

    // Waits until every posting thread it started has ended (tests).
    void wait_for_postings() const;

private:
    struct Postings {
        std::mutex mutex;
        std::condition_variable ended;
        int running = 0;
    };

    std::shared_ptr<Workstation> m_workstation;
    framework::AppHandle m_app;
    i18n::Lang m_lang;
    std::shared_ptr<Postings> m_postings = std::make_shared<Postings>();
};

// The card-reader watcher of the workstation: watches the readers of the
// smart-card service until stop, handing its events to a WatcherSink.
void card_watcher_thread(const std::shared_ptr<Workstation>& workstation, const framework::AppHandle& app,
                         platform::Pcsc& pcsc, std::stop_token stop);

}  // namespace zelmar::workstation
