#pragma once

// The Secret Service's prompts for the credential store, through plain D-Bus
// on the watch's thread: the call that needs one (Unlock, CreateCollection)
// names a prompt, the store listens for its Completed signal and then has it
// shown (Prompt). The prompt is the user's: it is never dismissed nor given a
// time limit (gnome-keyring 42 leaves the bus when a client dismisses its open
// unlock prompt, which libsecret does when a prompting call is cancelled), so
// libsecret is never let prompt. The calls waiting for it may go on before it
// ends (the collection unlocked by other means); it stays open to the user.

#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "platform/linux/unlock_gate.h"

namespace zelmar::platform::secret_service {

class ServiceWatch;

class Prompts {
public:
    // `watch` must end before this does.
    Prompts(ServiceWatch& watch, UnlockGate& gate) : m_watch(watch), m_gate(gate) {}
    // Stops listening for the prompts still open.
    ~Prompts();
    Prompts(const Prompts&) = delete;
    Prompts& operator=(const Prompts&) = delete;

    // Any thread: has the service at `owner` (a unique name) unlock
    // `collection` through its prompt, and finishes `round` with the user's
    // answer, or with the failure.
    void unlock(std::shared_ptr<UnlockGate::Round> round, std::string owner, std::string collection);

    // Any thread: the same for making the default collection, labelled
    // `label`, whose prompt asks the user for the new keyring's password.
    void create_default(std::shared_ptr<UnlockGate::Round> round, std::string owner, std::string label);

    // On the watch's thread: the service left the bus, and its prompts that
    // are open can no longer be answered.
    void departed();

private:
    struct Open {
        std::shared_ptr<UnlockGate::Round> round;
        std::string prompt;  // its path
        GDBusConnection* bus;  // a reference
        guint completed;       // the subscription to its Completed signal
    };

    // On the watch's thread: the prompting call (its reply is "(?o)", the
    // prompt last), then the prompt.
    void begin(std::shared_ptr<UnlockGate::Round> round, std::string owner, const char* method, GVariant* parameters,
               const GVariantType* reply);
    void show(std::shared_ptr<UnlockGate::Round> round, const std::string& owner, const std::string& prompt);
    // Ends the wait for the open prompt at `prompt`, when it is still open.
    void end(const std::string& prompt, UnlockGate::Outcome outcome, std::string failure = {});

    ServiceWatch& m_watch;
    UnlockGate& m_gate;
    std::vector<Open> m_open;  // on the watch's thread
};

}  // namespace zelmar::platform::secret_service
