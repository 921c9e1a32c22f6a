// The credential store on the freedesktop Secret Service (gnome-keyring,
// KWallet, KeePassXC...). Entries are items of a schema of our own in the
// collection behind the service's "default" alias, which is the one the
// program reads, writes, removes in and waits for: other collections (a second
// keyring, an old one, a restored backup) may be locked for ever or hold stale
// copies, and are never the program's. An item is found by its attributes
// "service" and "account"; "written" holds its write mark, and the newest
// mark is the entry's secret.
//
// The calls share one service proxy with one session (SharedSession) and
// talk plain D-Bus through it, on the calling thread, each step with a time
// limit. Only libsecret's session and secret transfer are used: libsecret's
// prompting calls dismiss their prompt when cancelled, and a prompt is the
// user's, so prompts are shown by the store itself (Prompts), with no limit.
//
// A locked keyring is no answer: an entry in a locked collection is not known
// yet, never absent. The calls share one prompt (UnlockGate), and a watch of
// the bus (ServiceWatch) tells when they may answer again.

#include "platform/credential_store.h"

#include <chrono>
#include <charconv>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
// The D-Bus calls of libsecret: the transfer of a secret within a session.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include "base/log.h"
#include "platform/linux/secret_service_bus.h"
#include "platform/linux/secret_service_prompt.h"
#include "platform/linux/secret_service_session.h"
#include "platform/linux/secret_service_watch.h"
#include "platform/linux/unlock_gate.h"

namespace zelmar::platform {
namespace {

using secret_service::Prompts;
using secret_service::ServiceWatch;
using secret_service::SharedSession;
using secret_service::UnlockGate;
using secret_service::left_text;

constexpr std::string_view log_target = "zelmar_desktop::credentials";

// The attributes of the program's items. The schema's name keeps them apart
// from other programs' items that use the same attribute names; it is looked
// at on the items found, not searched for: gnome-keyring shows a locked item
// with a generic schema name and hashed copies of its other attributes.
constexpr const char* schema_attribute = "xdg:schema";
constexpr std::string_view schema_name = "be.zelmar.desktop.Credential";
constexpr const char* service_attribute = "service";
constexpr const char* account_attribute = "account";
// The write mark, in decimal; an item without it is older than any.
constexpr const char* mark_attribute = "written";

// The answer while the entries are in a locked collection.
constexpr std::string_view locked_text = "the keyring is locked";
constexpr std::string_view no_default_text = "the keyring has no default collection";
constexpr std::string_view not_unlocked_text = "the keyring was not unlocked";
constexpr std::string_view not_created_text = "the keyring was not created";
// The label of the default collection that a write prepared for makes.
constexpr const char* default_collection_label = "Default keyring";

// A call looks again at most this often after the collection was unlocked
// (or a step found it locked again meanwhile).
constexpr int looks_per_call = 3;

// Whether a call may have the prompt shown: the warm-up at start never does;
// a write prepared for at the user's request does even after a decline.
enum class Prompting { Never, Allowed, Always };

// The calls in flight, so that the service leaving the bus ends them: an
// answer can no longer come from a service that has gone.
class InFlight {
public:
    void add(GCancellable* call)
    {
        std::lock_guard lock(m_mutex);
        m_calls.insert(call);
    }
    void erase(GCancellable* call)
    {
        std::lock_guard lock(m_mutex);
        m_calls.erase(call);
    }
    void cancel_all()
    {
        std::lock_guard lock(m_mutex);
        for (GCancellable* call : m_calls)
            g_cancellable_cancel(call);
    }

private:
    std::mutex m_mutex;
    std::set<GCancellable*> m_calls;
};

// The callers' watch_availability callbacks, each called on the main context
// of the thread that registered it.
class Listeners {
public:
    Listeners() = default;
    Listeners(const Listeners&) = delete;
    Listeners& operator=(const Listeners&) = delete;
    ~Listeners()
    {
        for (auto& listener : m_listeners)
            g_main_context_unref(listener.context);
    }

    void add(std::function<void()> answerable)
    {
        std::lock_guard lock(m_mutex);
        m_listeners.push_back(
            {g_main_context_ref_thread_default(), std::make_shared<std::function<void()>>(std::move(answerable))});
    }

    void notify()
    {
        using Callback = std::shared_ptr<std::function<void()>>;
        std::lock_guard lock(m_mutex);
        for (auto& listener : m_listeners) {
            // A source of its own, never g_main_context_invoke: that would run
            // the callback on this thread when nobody iterates the context.
            GSource* idle = g_idle_source_new();
            g_source_set_callback(
                idle,
                [](gpointer data) -> gboolean {
                    (**static_cast<Callback*>(data))();
                    return G_SOURCE_REMOVE;
                },
                new Callback(listener.answerable), [](gpointer data) { delete static_cast<Callback*>(data); });
            g_source_attach(idle, listener.context);
            g_source_unref(idle);
        }
    }

private:
    struct Listener {
        GMainContext* context;
        std::shared_ptr<std::function<void()>> answerable;
    };
    std::mutex m_mutex;
    std::vector<Listener> m_listeners;
};

// The default collection as the calls last saw it: its unlock is the one
// that lets them answer, and its absence is told once, not at every call.
class DefaultCollection {
public:
    void seen(std::string_view path)
    {
        std::lock_guard lock(m_mutex);
        if (path != secret_service::no_object) {
            m_path = path;
            m_absence_told = false;
            return;
        }
        if (!m_absence_told)
            log::info(log_target, "the Secret Service has no default collection: no entry is read from it, "
                                  "and none is written until one is made");
        m_absence_told = true;
    }

    // Whether `collection` is the default one, or may be (none seen yet).
    bool may_be(std::string_view collection) const
    {
        std::lock_guard lock(m_mutex);
        return m_path.empty() || m_path == collection;
    }

private:
    mutable std::mutex m_mutex;
    std::string m_path;
    bool m_absence_told = false;
};

// What the calls of one store share: with the warm-up's thread, which may
// outlive the store.
struct Shared {
    InFlight calls;
    UnlockGate gate;
    Listeners listeners;
    DefaultCollection default_collection;
    // These two work on the watch's thread: the watch is made after them
    // (they only keep its address until then) and ends before them.
    SharedSession session{watch};
    Prompts prompts{watch, gate};
    ServiceWatch watch{{
        .departed =
            [this] {
                session.forget();
                prompts.departed();
                calls.cancel_all();
            },
        .arrived =
            [this](const std::string& owner) {
                session.keep_only(owner);
                gate.reset();
                listeners.notify();
            },
        .unlocked =
            [this](const std::string& collection) {
                if (!default_collection.may_be(collection))
                    return;
                gate.reset();
                listeners.notify();
            },
        .changed = [this] { gate.nudge(); },
    }};

    // The shared service goes on the watch's thread, where it was made.
    ~Shared()
    {
        watch.run([this] { session.forget(); });
    }
};

using Variant = std::unique_ptr<GVariant, decltype([](GVariant* value) { g_variant_unref(value); })>;

// One call of the store: its steps on the bus from the calling thread, each
// with the step limit, all of them ended when the service leaves the bus.
class Call {
public:
    explicit Call(Shared& shared) : m_shared(shared), m_cancellable(g_cancellable_new())
    {
        m_shared.calls.add(m_cancellable);
    }
    ~Call()
    {
        m_shared.calls.erase(m_cancellable);
        g_object_unref(m_cancellable);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    GCancellable* cancellable() const { return m_cancellable; }
    SecretService* service() const { return m_link.service.get(); }
    const std::string& owner() const { return m_link.owner; }

    // The shared service; first of all.
    Status connect()
    {
        m_link = TRY(m_shared.session.get(m_cancellable));
        return ok();
    }

    Result<Variant> method(const std::string& path, const char* interface, const char* name, GVariant* parameters,
                           const GVariantType* reply)
    {
        GError* error = nullptr;
        // To the owner the session was opened with: a call never starts a
        // service, nor reaches another one than the session's.
        GVariant* answer =
            g_dbus_connection_call_sync(m_link.bus(), m_link.owner.c_str(), path.c_str(), interface, name, parameters,
                                        reply, G_DBUS_CALL_FLAGS_NO_AUTO_START, secret_service::call_limit_ms,
                                        m_cancellable, &error);
        if (!answer)
            return std::unexpected(failure(error));
        return Variant(answer);
    }

    // A property of an object of the service.
    Result<Variant> property(const std::string& path, const char* interface, const char* name)
    {
        Variant reply = TRY(method(path, secret_service::properties_interface, "Get",
                                   g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)")));
        GVariant* value = nullptr;
        g_variant_get(reply.get(), "(v)", &value);
        return Variant(value);
    }

private:
    // A step's error in the store's words; a GError never carries the secret.
    static Error failure(GError* error)
    {
        std::string text;
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
            g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)) {
            text = left_text;
        } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
            text = fmt::format("the credential store did not answer within {} s", secret_service::call_limit.count());
        } else if (gchar* remote = g_dbus_error_get_remote_error(error);
                   remote && std::string_view(remote) == "org.freedesktop.Secret.Error.IsLocked") {
            g_free(remote);
            text = locked_text;
        } else {
            g_free(remote);
            g_dbus_error_strip_remote_error(error);
            text = error->message ? error->message : "the credential store failed";
        }
        g_error_free(error);
        return Error{std::move(text)};
    }

    Shared& m_shared;
    GCancellable* m_cancellable;
    SharedSession::Link m_link;
};

// An item of the program's, with its write mark.
struct Item {
    std::string path;
    WriteMark mark;
};

// What a collection holds of an entry.
struct Entry {
    std::vector<Item> ours;
    // An item found was locked: whether it is ours is not known.
    bool locked = false;

    // The newest of ours, if any.
    const Item* newest() const
    {
        const Item* newest = nullptr;
        for (const Item& item : ours) {
            if (!newest || item.mark > newest->mark)
                newest = &item;
        }
        return newest;
    }
};

WriteMark parse_mark(std::string_view text)
{
    WriteMark mark = unmarked_write;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), mark);
    // A mark that is not one of ours counts as none.
    if (error != std::errc() || end != text.data() + text.size())
        return unmarked_write;
    return mark;
}

// One call's steps on the service, with the store's shared prompt.
class Steps {
public:
    Steps(Call& call, Shared& shared) : m_call(call), m_shared(shared) {}

    // The collection behind the "default" alias; none when the alias names
    // nothing.
    Result<std::optional<std::string>> default_collection()
    {
        Variant reply = TRY(m_call.method(secret_service::service_path, secret_service::service_interface, "ReadAlias",
                                          g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)")));
        const gchar* path = nullptr;
        g_variant_get(reply.get(), "(&o)", &path);
        m_shared.default_collection.seen(path);
        if (path == secret_service::no_object)
            return std::nullopt;
        return std::string(path);
    }

    Result<bool> is_locked(const std::string& collection)
    {
        Variant locked = TRY(m_call.property(collection, secret_service::collection_interface, "Locked"));
        // A collection that does not say is taken for locked: not known.
        return !g_variant_is_of_type(locked.get(), G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(locked.get());
    }

    // The items of the entry in `collection`.
    Result<Entry> search(const std::string& collection, std::string_view service, std::string_view account)
    {
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&attributes, "{ss}", service_attribute, std::string(service).c_str());
        g_variant_builder_add(&attributes, "{ss}", account_attribute, std::string(account).c_str());
        Variant reply = TRY(m_call.method(collection, secret_service::collection_interface, "SearchItems",
                                          g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(ao)")));
        Entry entry;
        GVariant* paths = g_variant_get_child_value(reply.get(), 0);
        gsize count = 0;
        const gchar** items = g_variant_get_objv(paths, &count);
        Status looked = ok();
        for (gsize i = 0; i < count && looked; ++i)
            looked = add_item(items[i], entry);
        g_free(items);
        g_variant_unref(paths);
        TRY_STATUS(std::move(looked));
        return entry;
    }

    // Waits until the default collection `collection` is unlocked, through
    // the store's one prompt or by other means. Ok once it is (or may be: the
    // caller looks again); "the keyring is locked" when the user declined the
    // prompt, now or before; the failure of the prompt or of a step.
    Status unlock(const std::string& collection, Prompting prompting)
    {
        if (prompting == Prompting::Never)
            return fail(std::string(locked_text));
        return through_prompt(
            [&]() -> Result<bool> { return !TRY(is_locked(collection)); },
            [&](std::shared_ptr<UnlockGate::Round> round) {
                m_shared.prompts.unlock(std::move(round), m_call.owner(), collection);
            },
            prompting, prompting == Prompting::Always ? not_unlocked_text : locked_text);
    }

    // Has the default collection made through the store's one prompt, which
    // asks the user for its password, and waits until there is one.
    Status create_default()
    {
        return through_prompt(
            [&]() -> Result<bool> { return TRY(default_collection()).has_value(); },
            [&](std::shared_ptr<UnlockGate::Round> round) {
                m_shared.prompts.create_default(std::move(round), m_call.owner(), default_collection_label);
            },
            Prompting::Always, not_created_text);
    }

    Result<std::string> secret(const std::string& item)
    {
        const gchar* session = secret_service_get_session_dbus_path(m_call.service());
        Variant reply = TRY(m_call.method(item, secret_service::item_interface, "GetSecret",
                                          g_variant_new("(o)", session), G_VARIANT_TYPE("((oayays))")));
        GVariant* encoded = g_variant_get_child_value(reply.get(), 0);
        SecretValue* value = secret_service_decode_dbus_secret(m_call.service(), encoded);
        g_variant_unref(encoded);
        if (!value)
            return fail("the Secret Service gave the entry's secret in a form that cannot be read");
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        std::string secret(bytes, length);
        // Wipes the store's copy before it goes back to the allocator.
        secret_value_unref(value);
        return secret;
    }

    // Writes a new item of the entry; false when the collection was locked
    // meanwhile (the service asked for a prompt, which is not shown here).
    Result<bool> create_item(const std::string& collection, std::string_view service, std::string_view account,
                             std::string_view secret, WriteMark mark)
    {
        const std::string service_text(service), account_text(account), mark_text = std::to_string(mark);
        const std::string label = fmt::format("Zelmar: {}", account);
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&attributes, "{ss}", schema_attribute, std::string(schema_name).c_str());
        g_variant_builder_add(&attributes, "{ss}", service_attribute, service_text.c_str());
        g_variant_builder_add(&attributes, "{ss}", account_attribute, account_text.c_str());
        g_variant_builder_add(&attributes, "{ss}", mark_attribute, mark_text.c_str());
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                              g_variant_new_string(label.c_str()));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                              g_variant_builder_end(&attributes));
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        GVariant* encoded = secret_service_encode_dbus_secret(m_call.service(), value);
        // Held here until the call has taken it, whether it came floating or not.
        if (g_variant_is_floating(encoded))
            g_variant_ref_sink(encoded);
        secret_value_unref(value);
        if (!encoded)
            return fail("the Secret Service session cannot carry the secret");
        // The same attributes (the same mark) replace that item.
        auto reply = m_call.method(collection, secret_service::collection_interface, "CreateItem",
                                   g_variant_new("(a{sv}@(oayays)b)", &properties, encoded, TRUE),
                                   G_VARIANT_TYPE("(oo)"));
        g_variant_unref(encoded);
        if (!reply)
            return locked_or(std::move(reply).error());
        return !asked_for_prompt(*reply);
    }

    // Deletes an item; false when it was locked meanwhile.
    Result<bool> delete_item(const std::string& item)
    {
        auto reply = m_call.method(item, secret_service::item_interface, "Delete", nullptr, G_VARIANT_TYPE("(o)"));
        if (!reply)
            return locked_or(std::move(reply).error());
        return !asked_for_prompt(*reply);
    }

private:
    // Adds the unlocked item at `path` when it is ours, or tells that one
    // was locked.
    Status add_item(const std::string& path, Entry& entry)
    {
        Variant properties = TRY(m_call.method(path, secret_service::properties_interface, "GetAll",
                                               g_variant_new("(s)", secret_service::item_interface),
                                               G_VARIANT_TYPE("(a{sv})")));
        GVariant* values = g_variant_get_child_value(properties.get(), 0);
        gboolean locked = TRUE;
        // An item that does not say is taken for locked: not known.
        g_variant_lookup(values, "Locked", "b", &locked);
        GVariant* attributes = g_variant_lookup_value(values, "Attributes", G_VARIANT_TYPE("a{ss}"));
        g_variant_unref(values);
        if (locked) {
            entry.locked = true;
        } else if (attributes) {
            const gchar* schema = nullptr;
            const gchar* mark = nullptr;
            if (g_variant_lookup(attributes, schema_attribute, "&s", &schema) && schema == schema_name) {
                g_variant_lookup(attributes, mark_attribute, "&s", &mark);
                entry.ours.push_back({path, mark ? parse_mark(mark) : unmarked_write});
            }
        }
        if (attributes)
            g_variant_unref(attributes);
        return ok();
    }

    static bool asked_for_prompt(const Variant& reply)
    {
        const gchar* prompt = nullptr;
        g_variant_get_child(reply.get(), g_variant_n_children(reply.get()) - 1, "&o", &prompt);
        return prompt != secret_service::no_object;
    }

    static Result<bool> locked_or(Error error)
    {
        if (error.text == locked_text)
            return false;
        return std::unexpected(std::move(error));
    }

    // Waits until `ready()` holds: asks for the store's one prompt through
    // `ask` when none is open (and the user did not decline, unless
    // `prompting` is Always), and looks again whenever something changed.
    Status through_prompt(const std::function<Result<bool>()>& ready,
                          const std::function<void(std::shared_ptr<UnlockGate::Round>)>& ask, Prompting prompting,
                          std::string_view declined)
    {
        UnlockGate& gate = m_shared.gate;
        for (;;) {
            // Taken before the look: a change after it is not missed.
            const std::uint64_t seen = gate.nudges();
            if (TRY(ready()))
                return ok();
            const auto asking =
                prompting == Prompting::Always ? UnlockGate::Asking::Always : UnlockGate::Asking::UnlessDeclined;
            const UnlockGate::Turn turn = gate.enter(asking);
            if (turn.kind == UnlockGate::Turn::Kind::Declined)
                return fail(std::string(declined));
            if (turn.kind == UnlockGate::Turn::Kind::Ask)
                ask(turn.round);
            switch (gate.wait(turn.round, seen, m_call.cancellable())) {
            case UnlockGate::Waited::Cancelled:
                return fail(std::string(left_text));
            case UnlockGate::Waited::Nudged:
                continue;
            case UnlockGate::Waited::Settled:
                break;
            }
            switch (turn.round->outcome()) {
            case UnlockGate::Outcome::Unlocked:
                return ok();
            case UnlockGate::Outcome::Declined:
                return fail(std::string(declined));
            case UnlockGate::Outcome::Failed:
                return fail(turn.round->failure());
            }
        }
    }

    Call& m_call;
    Shared& m_shared;
};

// The default collection's path; none when the alias names nothing.
using Collection = std::optional<std::string>;

class SecretServiceStore final : public CredentialStore {
public:
    explicit SecretServiceStore(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

    Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override
    {
        return read(service, account, std::nullopt, Prompting::Allowed);
    }

    Result<std::optional<std::string>> get_newer(std::string_view service, std::string_view account,
                                                 WriteMark after) override
    {
        return read(service, account, after, Prompting::Allowed);
    }

    // The newest secret of the entry (when newer than `after`).
    Result<std::optional<std::string>> read(std::string_view service, std::string_view account,
                                            std::optional<WriteMark> after, Prompting prompting)
    {
        std::optional<std::string> secret;
        TRY_STATUS(look(prompting, [&](Steps& steps, const Collection& collection) -> Result<bool> {
            if (!collection)
                return true;
            const Entry entry = TRY(steps.search(*collection, service, account));
            // A locked item may be the entry, and a locked collection may
            // hide it: neither is "no entry".
            if (entry.locked || TRY(steps.is_locked(*collection)))
                return false;
            const Item* newest = entry.newest();
            if (newest && (!after || newest->mark > *after))
                secret = TRY(steps.secret(newest->path));
            return true;
        }));
        return secret;
    }

    Status set(std::string_view service, std::string_view account, std::string_view secret) override
    {
        const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        return set_marked(service, account, secret, static_cast<WriteMark>(now.count()));
    }

    // A new mark makes a new item (the attributes differ); the older ones
    // of the entry go once it is written.
    Status set_marked(std::string_view service, std::string_view account, std::string_view secret,
                      WriteMark mark) override
    {
        // Kept as a C string by the other programs that read items: a NUL
        // would cut it short.
        if (secret.find('\0') != std::string_view::npos)
            return fail("the credential store cannot keep a secret holding a NUL character");
        return look(Prompting::Allowed, [&](Steps& steps, const Collection& collection) -> Result<bool> {
            if (!collection)
                return fail(std::string(no_default_text));
            if (TRY(steps.is_locked(*collection)) ||
                !TRY(steps.create_item(*collection, service, account, secret, mark)))
                return false;
            remove_before(steps, *collection, service, account, mark);
            return true;
        });
    }

    Status remove(std::string_view service, std::string_view account) override
    {
        return remove_older(service, account, std::numeric_limits<WriteMark>::max());
    }

    // A locked item cannot be deleted (gnome-keyring refuses): the removal
    // fails until it is unlocked, and never passes for done.
    Status remove_older(std::string_view service, std::string_view account, WriteMark before) override
    {
        return look(Prompting::Allowed, [&](Steps& steps, const Collection& collection) -> Result<bool> {
            if (!collection)
                return true;
            const Entry entry = TRY(steps.search(*collection, service, account));
            if (entry.locked || TRY(steps.is_locked(*collection)))
                return false;
            for (const Item& item : entry.ours) {
                if (item.mark < before && !TRY(steps.delete_item(item.path)))
                    return false;
            }
            return true;
        });
    }

    Status prepare_write() override
    {
        return look(Prompting::Always, [&](Steps& steps, const Collection& collection) -> Result<bool> {
            return collection && !TRY(steps.is_locked(*collection));
        });
    }

    void watch_availability(std::function<void()> answerable) override
    {
        m_shared->listeners.add(std::move(answerable));
    }

    void user_asked() override { m_shared->gate.reset(); }

private:
    // The course of every call: `at(steps, collection)` looks at the default
    // collection (none when the alias names nothing) and is true once the
    // call is done, false when it met the collection (or an item of it)
    // locked. Then the collection is unlocked through the store's prompt
    // (made, when there is none and `prompting` is Always) and looked at
    // again, a few times at most.
    using Look = std::function<Result<bool>(Steps& steps, const Collection& collection)>;
    Status look(Prompting prompting, const Look& at)
    {
        Call call(*m_shared);
        TRY_STATUS(call.connect());
        Steps steps(call, *m_shared);
        for (int looks = 1;; ++looks) {
            const std::optional<std::string> collection = TRY(steps.default_collection());
            if (TRY(at(steps, collection)))
                return ok();
            if (looks == looks_per_call) {
                if (!collection)
                    return fail(std::string(not_created_text));
                return fail(std::string(prompting == Prompting::Always ? not_unlocked_text : locked_text));
            }
            TRY_STATUS(collection ? steps.unlock(*collection, prompting) : steps.create_default());
        }
    }

    // After a write: the entry's items older than it go. The write is made
    // whatever comes of this (the newest item is the entry's secret), so a
    // failure is only told in the log.
    void remove_before(Steps& steps, const std::string& collection, std::string_view service,
                       std::string_view account, WriteMark mark)
    {
        Status removed = [&]() -> Status {
            const Entry entry = TRY(steps.search(collection, service, account));
            for (const Item& item : entry.ours) {
                if (item.mark < mark && !TRY(steps.delete_item(item.path)))
                    return fail(std::string(locked_text));
            }
            return ok();
        }();
        if (!removed)
            log::info(log_target, "an older copy of a credential stays in the keyring: {}", removed.error().text);
    }

    std::shared_ptr<Shared> m_shared;
};

// GLib's type system can deadlock when one thread initialises a class (which
// holds the class lock) whose initialisation needs a type that another thread
// is registering with its interfaces (which needs the class lock): seen
// between the bus watch's first connection and the first lookup's service
// proxy. The types and classes that the store's threads share are made here,
// on the one thread that makes the store, before any of them starts.
void make_shared_types()
{
    for (GType type : {G_TYPE_DBUS_CONNECTION, G_TYPE_DBUS_PROXY, SECRET_TYPE_SERVICE, SECRET_TYPE_COLLECTION,
                       SECRET_TYPE_ITEM, SECRET_TYPE_PROMPT})
        g_type_class_unref(g_type_class_ref(type));
}

}  // namespace

std::unique_ptr<CredentialStore> make_credential_store()
{
    make_shared_types();
    auto shared = std::make_shared<Shared>();
    // The first call of a process finds the Secret Service (starting it on
    // demand) and opens the session that every call after it shares: done
    // now, on a thread of its own, while the program goes on starting, its
    // first lookups find it ready. It never shows a prompt nor waits for
    // one: that is for the lookups that need an entry.
    std::thread([shared] {
        // A lookup of an entry that no one makes: the same steps as a real
        // one, and the service has its collections open after.
        (void)SecretServiceStore(shared).read(credential_service, "", std::nullopt, Prompting::Never);
    }).detach();
    return std::make_unique<SecretServiceStore>(std::move(shared));
}

}  // namespace zelmar::platform
