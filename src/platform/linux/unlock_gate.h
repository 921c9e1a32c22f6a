#pragma once

// The Secret Service's prompt, shared by the calls of one credential store. A
// locked keyring would otherwise ask the user once per entry that a start
// reads, and again at each read made later: here the calls that meet it share
// one prompt, and no second one is shown while it is open. Once the user
// dismissed it the calls answer "locked" without asking again, until
// something changes (reset()). A prompt is the user's: the gate knows no
// time limit, and its calls may go on before the prompt ends, when the
// collection was unlocked by other means (they look again at every nudge()).
//
// Any thread. The gate only keeps the turns; the prompt itself is shown for
// the call that was given the turn to ask.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <gio/gio.h>

namespace zelmar::platform::secret_service {

class UnlockGate {
public:
    enum class Outcome {
        Unlocked,  // the user unlocked (or made) the collection: the calls look again
        Declined,  // the user dismissed the prompt
        Failed,    // no answer of the user's (the service failed or left the bus)
    };

    // One prompt and the calls that wait for it.
    class Round {
    public:
        // Once settled (wait() said so): what ended it, and for Failed, why.
        Outcome outcome() const { return m_outcome; }
        const std::string& failure() const { return m_failure; }

    private:
        friend class UnlockGate;
        bool m_settled = false;
        Outcome m_outcome = Outcome::Failed;
        std::string m_failure;
    };

    struct Turn {
        enum class Kind {
            Ask,       // have the prompt shown, which finish()es the round; then wait as the others
            Wait,      // a prompt of the store's is open: wait for it
            Declined,  // answer "locked" at once
        };
        Kind kind;
        std::shared_ptr<Round> round;  // none for Declined
    };

    // Whether a call may ask after the user declined: a request of the
    // user's own (a pairing) may.
    enum class Asking { UnlessDeclined, Always };

    // What a call that met the collection locked (or missing) does now.
    Turn enter(Asking asking = Asking::UnlessDeclined);

    // The outcome of a round's prompt; once per Ask.
    void finish(const std::shared_ptr<Round>& round, Outcome outcome, std::string failure = {});

    // Something changed (the collection was unlocked by other means, the
    // service came back, the user asked for something that needs a secret):
    // the next call that meets the locked collection asks again. A prompt
    // that is open stays the one its calls wait for.
    void reset();

    // What the calls waiting for a round look at may have changed (the
    // collection was unlocked by other means, the service left the bus):
    // they look again. nudges() counts them, so that a call takes the count
    // before it looks and misses none that comes after.
    void nudge();
    std::uint64_t nudges() const;

    enum class Waited {
        Settled,    // the round's prompt ended: its outcome
        Nudged,     // a nudge since `seen`: look again
        Cancelled,  // `call` was cancelled
    };
    // Blocks until one of those; no time limit.
    Waited wait(const std::shared_ptr<Round>& round, std::uint64_t seen, GCancellable* call);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::shared_ptr<Round> m_open;
    bool m_declined = false;
    std::uint64_t m_nudges = 0;
};

}  // namespace zelmar::platform::secret_service
