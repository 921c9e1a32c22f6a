/*
 * Runs the Secret Service prompt flow on the watch's thread. unlock and create_default post their
 * work there, and begin makes the prompting call. When the returned prompt path is "/", begin
 * finishes the round at once; otherwise show subscribes to that prompt's Completed signal, records
 * an Open entry and calls Prompt with no time limit. end is reached from the signal, from a failed
 * Prompt call or from departed. It removes the entry, drops its subscription and bus reference,
 * and finishes the round through the gate, so each round is finished once.
 */
#include "platform/linux/secret_service_prompt.h"

#include <algorithm>
#include <utility>

#include "platform/linux/secret_service_bus.h"
#include "platform/linux/secret_service_watch.h"

namespace zelmar::platform::secret_service {

namespace {

// Strips the remote-error prefix from the message in place; `error` must not be null, as it is
// only used when a call gave no answer.
std::string failure_text(GError* error)
{
    g_dbus_error_strip_remote_error(error);
    return error->message ? error->message : "the Secret Service failed";
}

}  // namespace

// Rounds still waiting are not finished here; only their subscriptions and bus references are
// released.
Prompts::~Prompts()
{
    for (const Open& open : m_open) {
        g_dbus_connection_signal_unsubscribe(open.bus, open.completed);
        g_object_unref(open.bus);
    }
}

void Prompts::unlock(std::shared_ptr<UnlockGate::Round> round, std::string owner, std::string collection)
{
    m_watch.run([this, round = std::move(round), owner = std::move(owner), collection = std::move(collection)] {
        // A NULL-terminated array, as "^ao" takes; the reply "(aoo)" lists the unlocked objects,
        // then the prompt.
        const gchar* objects[] = {collection.c_str(), nullptr};
        begin(round, owner, "Unlock", g_variant_new("(^ao)", objects), G_VARIANT_TYPE("(aoo)"));
    });
}

void Prompts::create_default(std::shared_ptr<UnlockGate::Round> round, std::string owner, std::string label)
{
    m_watch.run([this, round = std::move(round), owner = std::move(owner), label = std::move(label)] {
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        // The collection's label goes in the property map; "default" is the alias asked for, and
        // the reply "(oo)" is the new collection, then the prompt.
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                              g_variant_new_string(label.c_str()));
        begin(round, owner, "CreateCollection", g_variant_new("(a{sv}s)", &properties, "default"),
              G_VARIANT_TYPE("(oo)"));
    });
}

void Prompts::begin(std::shared_ptr<UnlockGate::Round> round, std::string owner, const char* method,
                    GVariant* parameters, const GVariantType* reply)
{
    m_watch.call(owner, service_path, service_interface, method, parameters, reply, call_limit_ms,
                 [this, round = std::move(round), owner](GVariant* answer, GError* error) {
                     if (!answer) {
                         m_gate.finish(round, UnlockGate::Outcome::Failed, failure_text(error));
                         return;
                     }
                     const gchar* prompt = nullptr;
                     // Child 1 is the prompt path in both reply types; "&o" borrows it from
                     // `answer`, so show copies it into a string.
                     g_variant_get_child(answer, 1, "&o", &prompt);
                     // Done at once, without asking the user.
                     if (prompt == no_object) {
                         m_gate.finish(round, UnlockGate::Outcome::Unlocked);
                         return;
                     }
                     show(round, owner, prompt);
                 });
}

void Prompts::show(std::shared_ptr<UnlockGate::Round> round, const std::string& owner, const std::string& prompt)
{
    // Listening before the prompt is shown: its answer may come before the
    // reply to Prompt.
    const guint completed = g_dbus_connection_signal_subscribe(
        m_watch.bus(), owner.c_str(), prompt_interface, "Completed", prompt.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
            // Starts as dismissed, so a Completed signal whose parameters are not "(bv)" counts as
            // Declined rather than Unlocked.
            gboolean dismissed = TRUE;
            if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)")))
                g_variant_get_child(parameters, 0, "b", &dismissed);
            static_cast<Prompts*>(data)->end(path, dismissed ? UnlockGate::Outcome::Declined
                                                             : UnlockGate::Outcome::Unlocked);
        },
        this, nullptr);
    // The bus reference taken here is released by end or by the destructor.
    m_open.push_back({std::move(round), prompt, G_DBUS_CONNECTION(g_object_ref(m_watch.bus())), completed});
    // The window it belongs to is none: the program has no window of its
    // own to hand a keyring dialog, which then stands alone. No time limit:
    // a service may answer the call only once the user has answered.
    m_watch.call(owner, prompt, prompt_interface, "Prompt", g_variant_new("(s)", ""), nullptr, G_MAXINT,
                 [this, prompt](GVariant* answer, GError* error) {
                     // A successful reply does nothing, since the Completed signal carries the
                     // answer; if that signal came first, end finds no entry and returns.
                     if (!answer)
                         end(prompt, UnlockGate::Outcome::Failed, failure_text(error));
                 });
}

void Prompts::end(const std::string& prompt, UnlockGate::Outcome outcome, std::string failure)
{
    // Looked up by path, so the second of a signal and a failed Prompt reply for the same prompt
    // is ignored.
    auto open = std::find_if(m_open.begin(), m_open.end(), [&](const Open& open) { return open.prompt == prompt; });
    if (open == m_open.end())
        return;
    g_dbus_connection_signal_unsubscribe(open->bus, open->completed);
    g_object_unref(open->bus);
    // The round is moved out before the erase destroys the entry; `prompt` may refer into that
    // entry, as it does from departed, so it is not read after the erase.
    const std::shared_ptr<UnlockGate::Round> round = std::move(open->round);
    m_open.erase(open);
    m_gate.finish(round, outcome, std::move(failure));
}

void Prompts::departed()
{
    // Each end erases the front entry, so the loop finishes every open round as Failed and stops
    // once the list is empty.
    while (!m_open.empty())
        end(m_open.front().prompt, UnlockGate::Outcome::Failed, std::string(left_text));
}

}  // namespace zelmar::platform::secret_service
