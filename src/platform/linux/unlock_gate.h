#pragma once

// The Secret Service's unlock prompt, shared by the calls of one credential
// store. A locked keyring would otherwise ask the user once per entry that a
// start reads, and again at each read made later: here the calls that meet it
// at the same time share one prompt, and once the user dismissed it (or left
// it unanswered until its call gave up) the calls answer "locked" without
// asking again, until something changes (reset()).
//
// Any thread. The gate only keeps the turns; the prompt itself is shown by the
// call that was given the turn to ask.

#include <memory>
#include <mutex>

#include <gio/gio.h>

namespace zelmar::platform::secret_service {

class UnlockGate {
public:
    enum class Outcome {
        Unlocked,  // the user unlocked: the calls search again
        Declined,  // dismissed, or left unanswered until the call's limit
        Failed,    // no answer of the user's (the service failed or left the bus)
    };

    // One prompt and the calls that wait for it.
    class Round {
    public:
        Round();
        ~Round();
        Round(const Round&) = delete;
        Round& operator=(const Round&) = delete;

        // Cancelled once the outcome is known, so that a waiting call can run
        // its own main context (its limit, its cancellation) until then.
        GCancellable* settled() const { return m_settled; }
        // Once settled.
        Outcome outcome() const;

    private:
        friend class UnlockGate;
        GCancellable* m_settled;
        mutable std::mutex m_mutex;
        Outcome m_outcome = Outcome::Failed;
    };

    struct Turn {
        enum class Kind {
            Ask,       // show the prompt, then finish() the round
            Wait,      // another call shows it: wait until the round is settled
            Declined,  // answer "locked" at once
        };
        Kind kind;
        std::shared_ptr<Round> round;  // none for Declined
    };

    // What a call that met a locked collection does now.
    Turn enter();

    // The asker's outcome of its round; called exactly once per Ask.
    void finish(const std::shared_ptr<Round>& round, Outcome outcome);

    // Something changed (the collection was unlocked by other means, the
    // service came back, the user asked for something that needs a secret):
    // the next call that meets the locked collection asks again. A prompt
    // that is open stays the one its calls wait for.
    void reset();

private:
    std::mutex m_mutex;
    std::shared_ptr<Round> m_open;
    bool m_declined = false;
};

}  // namespace zelmar::platform::secret_service
