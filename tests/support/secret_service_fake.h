#pragma once

// A Secret Service (org.freedesktop.secrets) whose keyring is locked: every
// item that a search finds (of the service or of the collection) is locked,
// the one collection, behind the alias "default", says it is locked, and
// Unlock asks for a prompt. The prompt, once shown, either never
// completes, as on a desktop where it waits for a user who is not there (a
// client that waits for it waits for ever), or is dismissed at once, as by a
// user who declines it (and by gnome-keyring where no prompter can be shown).
// It counts the prompts shown and the searches made.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_desktop_bus.h"

namespace zelmar::testing {

// How the unlock prompt answers once it is shown.
enum class PromptAnswer {
    Never,      // stays open
    Dismissed,  // Completed(dismissed) at once
};

class LockedSecretService final : public FakeBusService {
public:
    // On the bus at `bus_address` (the session bus when empty).
    explicit LockedSecretService(std::string bus_address = {}, PromptAnswer answer = PromptAnswer::Never);
    ~LockedSecretService() override;

    // Waits until a client has had the unlock prompt shown count times. A
    // start shows it once the desktop is made, which a loaded machine may
    // take long for.
    bool wait_prompted(std::size_t count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    std::size_t prompts();

    // The accounts that searches asked for, in order.
    std::vector<std::string> searched();
    // Waits until a search has asked for `account`.
    bool wait_searched(std::string_view account, std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // From now on the prompts answer so; switched to Dismissed, the prompts
    // open now are dismissed too.
    void answer_prompts(PromptAnswer answer);

    // Another program unlocks the collection, and the service says so as
    // services other than gnome-keyring do: through the collection's Locked
    // property (PropertiesChanged). It is locked again at once, so that the
    // next lookup meets a locked entry again.
    void unlock_collection();

private:
    struct Alive;

    GVariant* call(const std::string& method, GVariant* parameters) override;
    GVariant* call_object(const std::string& path, const std::string& interface, const std::string& method,
                          GVariant* parameters) override;
    GVariant* property(const std::string& name) override;
    void dismiss_prompts();
    void dismiss_after_reply();

    PromptAnswer m_answer;
    std::size_t m_prompts = 0;
    std::vector<std::string> m_searched;
    std::shared_ptr<Alive> m_alive;
};

}  // namespace zelmar::testing
