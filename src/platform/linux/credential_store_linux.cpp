// The credential store on the freedesktop Secret Service (gnome-keyring,
// KWallet, KeePassXC...), through libsecret. Entries are items of a schema of
// our own in the default collection, found by their two attributes "service"
// and "account".
//
// Each call opens the service anew and runs libsecret's asynchronous steps on
// a main context of the calling thread's own, so that it can end them: after
// a time limit (an unlock prompt nobody answers must not hold the thread for
// ever), or when the service leaves the bus. A fresh service per call also
// means that a Secret Service started again (another keyring daemon, after
// the first one) is met with a session of its own, not the old one's.
//
// A locked keyring is no answer: an entry that may be in a locked collection
// is not known yet, never absent. The calls share one unlock prompt
// (UnlockGate), and a watch of the bus (ServiceWatch) tells when they may
// answer again.

#include "platform/credential_store.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
// The D-Bus path calls tell a locked entry from a missing one, which the
// password calls do not.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include "platform/linux/secret_service_bus.h"
#include "platform/linux/secret_service_watch.h"
#include "platform/linux/unlock_gate.h"

namespace zelmar::platform {
namespace {

using secret_service::ServiceWatch;
using secret_service::UnlockGate;

constexpr const char* schema_name = "be.zelmar.desktop.Credential";

// The schema the entries are written with: its name keeps our items apart
// from other programs' items that use the same attribute names.
const SecretSchema credential_schema = {
    schema_name,
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

// The same attributes without the schema's name, for searches and removals.
// gnome-keyring shows a locked item with a generic schema name and hashed
// copies of its other attributes, so a search that names our schema finds
// nothing in a locked collection, and a locked entry would read as none; the
// name is checked on the unlocked items found instead (is_ours).
const SecretSchema search_schema = {
    schema_name,
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

// The answer while an entry may be in a locked collection.
constexpr std::string_view locked_text = "the keyring is locked";
// The answer of a call that the service's leaving the bus ended.
constexpr std::string_view left_text = "the Secret Service left the bus";

// How long one call may wait for the service, an unlock prompt included.
// Long enough for a user to type a password into the prompt; past it the
// call ends, the prompt with it, and the caller asks again later.
constexpr auto call_limit = std::chrono::minutes(2);
constexpr auto call_limit_ms = static_cast<int>(std::chrono::milliseconds(call_limit).count());

// A call unlocks at most this often: once, and once more when what the first
// unlock opened was not where the entry is.
constexpr int unlocks_per_call = 2;

// Whether a call may show the unlock prompt: the warm-up at start never does.
enum class Prompting { Allowed, Never };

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

// What the calls of one store share: with the warm-up's thread, which may
// outlive the store.
struct Shared {
    InFlight calls;
    UnlockGate gate;
    Listeners listeners;
    // Last, so that it ends first: its events use the others.
    ServiceWatch watch{{
        .departed = [this] { calls.cancel_all(); },
        .answerable =
            [this] {
                gate.reset();
                listeners.notify();
            },
    }};
};

// The store's own words for what went wrong; a GError never carries the secret.
Error to_error(GError* error)
{
    Error result{error && error->message ? error->message : "the credential store failed"};
    g_clear_error(&error);
    return result;
}

// A list of object paths as libsecret hands it out.
using Paths = std::unique_ptr<gchar*, decltype([](gchar** paths) { g_strfreev(paths); })>;
using Variant = std::unique_ptr<GVariant, decltype([](GVariant* value) { g_variant_unref(value); })>;

std::vector<std::string> to_vector(const Paths& paths)
{
    std::vector<std::string> list;
    for (gchar** path = paths.get(); path && *path; ++path)
        list.emplace_back(*path);
    return list;
}

// One call to the service, on a main context of its own on the calling
// thread, which runs only while the call waits for a step.
class Call {
public:
    explicit Call(InFlight& in_flight)
        : m_in_flight(in_flight), m_context(g_main_context_new()), m_cancellable(g_cancellable_new())
    {
        g_main_context_push_thread_default(m_context);
        m_limit = g_timeout_source_new(static_cast<guint>(call_limit_ms));
        g_source_set_callback(
            m_limit,
            [](gpointer data) -> gboolean {
                auto* call = static_cast<Call*>(data);
                call->m_timed_out = true;
                g_cancellable_cancel(call->m_cancellable);
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(m_limit, m_context);
        m_woken = wake_when_cancelled(m_cancellable);
        m_in_flight.add(m_cancellable);
    }

    ~Call()
    {
        m_in_flight.erase(m_cancellable);
        g_cancellable_disconnect(m_cancellable, m_woken);
        g_source_destroy(m_limit);
        g_source_unref(m_limit);
        if (m_service)
            g_object_unref(m_service);
        // Whatever a cancelled step still had queued on the context runs
        // now, before the context goes.
        while (g_main_context_iteration(m_context, FALSE)) {
        }
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
        g_object_unref(m_cancellable);
    }

    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    GCancellable* cancellable() const { return m_cancellable; }
    // The call's limit ended it.
    bool timed_out() const { return m_timed_out; }

    // Begins a step with `begin(callback, data)` and runs the context until
    // it is ready: the step's result, which the caller finishes and unrefs.
    // A step that does not end within a second of its call's cancellation
    // (libsecret leaves a prompt's step unfinished when the service leaves
    // the bus) is given up: it fails, and its result, should it ever come,
    // frees itself.
    template <class Begin>
    Result<GAsyncResult*> step(Begin begin)
    {
        struct Slot {
            GAsyncResult* result = nullptr;
            bool abandoned = false;
        };
        auto* slot = new Slot;
        begin(
            +[](GObject*, GAsyncResult* ready, gpointer data) {
                auto* slot = static_cast<Slot*>(data);
                if (slot->abandoned) {
                    delete slot;
                    return;
                }
                slot->result = G_ASYNC_RESULT(g_object_ref(ready));
            },
            slot);
        GSource* grace = nullptr;
        bool given_up = false;
        while (!slot->result && !given_up) {
            if (!grace && g_cancellable_is_cancelled(m_cancellable)) {
                grace = g_timeout_source_new(1000);
                g_source_set_callback(
                    grace,
                    [](gpointer data) -> gboolean {
                        *static_cast<bool*>(data) = true;
                        return G_SOURCE_REMOVE;
                    },
                    &given_up, nullptr);
                g_source_attach(grace, m_context);
            }
            g_main_context_iteration(m_context, TRUE);
        }
        if (grace) {
            g_source_destroy(grace);
            g_source_unref(grace);
        }
        if (!slot->result) {
            slot->abandoned = true;
            return std::unexpected(failure(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "cancelled")));
        }
        GAsyncResult* result = slot->result;
        delete slot;
        return result;
    }

    // Runs the context until `settled` is cancelled (another call's unlock
    // prompt has its outcome), or this call ends (its limit, the service
    // leaving the bus).
    Status wait_settled(GCancellable* settled)
    {
        const gulong woken = wake_when_cancelled(settled);
        while (!g_cancellable_is_cancelled(settled) && !g_cancellable_is_cancelled(m_cancellable))
            g_main_context_iteration(m_context, TRUE);
        g_cancellable_disconnect(settled, woken);
        if (!g_cancellable_is_cancelled(settled))
            return std::unexpected(failure(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "cancelled")));
        return ok();
    }

    // The service with a session open, or the error.
    Result<SecretService*> service()
    {
        GAsyncResult* ready = TRY(step([&](GAsyncReadyCallback callback, gpointer data) {
            secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, m_cancellable, callback,
                                data);
        }));
        GError* error = nullptr;
        m_service = secret_service_open_finish(ready, &error);
        g_object_unref(ready);
        if (!m_service)
            return std::unexpected(failure(error));
        // libsecret's own D-Bus calls give up after the bus's default 25 s;
        // the call's limit is the one that ends a call to a slow service.
        g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(m_service), G_MAXINT);
        return m_service;
    }

    // A property of an object of the service.
    Result<Variant> property(const std::string& path, const char* interface, const char* name)
    {
        GDBusProxy* proxy = G_DBUS_PROXY(m_service);
        GAsyncResult* ready = TRY(step([&](GAsyncReadyCallback callback, gpointer data) {
            g_dbus_connection_call(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), path.c_str(),
                                   secret_service::properties_interface, "Get", g_variant_new("(ss)", interface, name),
                                   G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, m_cancellable, callback,
                                   data);
        }));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(g_dbus_proxy_get_connection(proxy), ready, &error);
        g_object_unref(ready);
        if (!reply)
            return std::unexpected(failure(error));
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return Variant(value);
    }

    // Whether the service is still on the bus; never starts one.
    Status ping()
    {
        GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(m_service));
        GAsyncResult* ready = TRY(step([&](GAsyncReadyCallback callback, gpointer data) {
            g_dbus_connection_call(bus, secret_service::bus_name, secret_service::service_path,
                                   "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                   G_DBUS_CALL_FLAGS_NO_AUTO_START, G_MAXINT, m_cancellable, callback, data);
        }));
        GVariant* reply = g_dbus_connection_call_finish(bus, ready, nullptr);
        g_object_unref(ready);
        if (!reply)
            return fail(std::string(left_text));
        g_variant_unref(reply);
        return ok();
    }

    // A step's error in the store's words: a call ended by the limit says so.
    Error failure(GError* error) const
    {
        if (m_timed_out) {
            g_clear_error(&error);
            return Error{fmt::format("the credential store did not answer within {} s",
                                     std::chrono::seconds(call_limit).count())};
        }
        if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            g_clear_error(&error);
            return Error{std::string(left_text)};
        }
        return to_error(error);
    }

private:
    // Wakes the context's loop once `cancellable` is cancelled, from the
    // thread that cancels it; g_cancellable_disconnect() ends it, waiting for
    // a wake-up under way. (A GCancellableSource destroyed while another
    // thread cancels its cancellable can be left behind, never freed.)
    gulong wake_when_cancelled(GCancellable* cancellable)
    {
        return g_cancellable_connect(
            cancellable,
            G_CALLBACK(+[](GCancellable*, gpointer context) { g_main_context_wakeup(static_cast<GMainContext*>(context)); }),
            m_context, nullptr);
    }

    InFlight& m_in_flight;
    GMainContext* m_context;
    GCancellable* m_cancellable;
    GSource* m_limit = nullptr;
    gulong m_woken = 0;
    SecretService* m_service = nullptr;
    bool m_timed_out = false;
};

// The attributes that name an entry.
class Attributes {
public:
    Attributes(std::string_view service, std::string_view account)
        : m_service(service), m_account(account), m_table(g_hash_table_new(g_str_hash, g_str_equal))
    {
        g_hash_table_insert(m_table, const_cast<char*>("service"), m_service.data());
        g_hash_table_insert(m_table, const_cast<char*>("account"), m_account.data());
    }
    ~Attributes() { g_hash_table_unref(m_table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;

    GHashTable* table() const { return m_table; }

private:
    std::string m_service, m_account;
    GHashTable* m_table;
};

// The items with an entry's attributes.
struct Found {
    std::vector<std::string> ours;  // unlocked, written by this store
    // Locked, ours or another program's: their attributes are hidden until
    // they are unlocked.
    std::vector<std::string> locked;
};

// One call's steps on the service, with the store's shared unlock.
class Steps {
public:
    Steps(Call& call, SecretService* secrets, UnlockGate& gate) : m_call(call), m_secrets(secrets), m_gate(gate) {}

    Result<Found> search(const Attributes& attributes)
    {
        GAsyncResult* ready = TRY(m_call.step([&](GAsyncReadyCallback callback, gpointer data) {
            secret_service_search_for_dbus_paths(m_secrets, &search_schema, attributes.table(), m_call.cancellable(),
                                                 callback, data);
        }));
        GError* error = nullptr;
        gchar** unlocked_paths = nullptr;
        gchar** locked_paths = nullptr;
        const gboolean searched =
            secret_service_search_for_dbus_paths_finish(m_secrets, ready, &unlocked_paths, &locked_paths, &error);
        g_object_unref(ready);
        Paths unlocked(unlocked_paths), locked(locked_paths);
        if (!searched)
            return std::unexpected(m_call.failure(error));
        Found found{.ours = {}, .locked = to_vector(locked)};
        for (const std::string& item : to_vector(unlocked)) {
            if (TRY(is_ours(item)))
                found.ours.push_back(item);
        }
        return found;
    }

    // The collections that are locked: any of them may hold an entry that a
    // search does not show (some services hide a locked collection's items).
    Result<std::vector<std::string>> locked_collections()
    {
        Variant collections = TRY(m_call.property(secret_service::service_path, secret_service::service_interface,
                                                  "Collections"));
        std::vector<std::string> locked;
        if (!g_variant_is_of_type(collections.get(), G_VARIANT_TYPE_OBJECT_PATH_ARRAY))
            return fail("the Secret Service listed its collections in an unknown form");
        Paths paths(g_variant_dup_objv(collections.get(), nullptr));
        for (const std::string& collection : to_vector(paths)) {
            if (TRY(is_locked(collection)))
                locked.push_back(collection);
        }
        return locked;
    }

    // The default collection, which the entries are written to, unlocked
    // through the store's one prompt when it is locked; libsecret would
    // otherwise show a prompt of its own to write there.
    Status unlock_default_collection()
    {
        GAsyncResult* ready = TRY(m_call.step([&](GAsyncReadyCallback callback, gpointer data) {
            secret_service_read_alias_dbus_path(m_secrets, "default", m_call.cancellable(), callback, data);
        }));
        GError* error = nullptr;
        gchar* path = secret_service_read_alias_dbus_path_finish(m_secrets, ready, &error);
        g_object_unref(ready);
        if (error && (m_call.timed_out() || g_cancellable_is_cancelled(m_call.cancellable())))
            return std::unexpected(m_call.failure(error));
        g_clear_error(&error);
        const std::string collection = path ? path : "";
        g_free(path);
        // No default collection yet (writing makes one, as it always has),
        // or a service that does not tell: the write goes ahead as before.
        if (collection.empty() || collection == "/")
            return ok();
        for (int unlocks = 0;; ++unlocks) {
            if (!TRY(is_locked(collection)))
                return ok();
            if (unlocks == unlocks_per_call)
                return fail(std::string(locked_text));
            TRY_STATUS(unlock({collection}, Prompting::Allowed));
        }
    }

    // Has the service unlock `paths` (items or collections) through the one
    // prompt that the store's calls share: ok when they may be unlocked now
    // (the caller looks again), "the keyring is locked" when the user
    // declined it now or before, or the call's own failure.
    Status unlock(const std::vector<std::string>& paths, Prompting prompting)
    {
        if (prompting == Prompting::Never)
            return fail(std::string(locked_text));
        const UnlockGate::Turn turn = m_gate.enter();
        switch (turn.kind) {
        case UnlockGate::Turn::Kind::Declined:
            return fail(std::string(locked_text));
        case UnlockGate::Turn::Kind::Wait:
            TRY_STATUS(m_call.wait_settled(turn.round->settled()));
            if (turn.round->outcome() != UnlockGate::Outcome::Unlocked)
                return fail(std::string(locked_text));
            return ok();
        case UnlockGate::Turn::Kind::Ask:
            break;
        }
        std::vector<const gchar*> list;
        for (const std::string& path : paths)
            list.push_back(path.c_str());
        list.push_back(nullptr);
        // The service shows its prompt and answers once the user unlocked
        // or dismissed it; the call's limit dismisses it.
        auto stepped = m_call.step([&](GAsyncReadyCallback callback, gpointer data) {
            secret_service_unlock_dbus_paths(m_secrets, list.data(), m_call.cancellable(), callback, data);
        });
        GError* error = nullptr;
        gchar** unlocked_paths = nullptr;
        if (stepped) {
            secret_service_unlock_dbus_paths_finish(m_secrets, *stepped, &unlocked_paths, &error);
            g_object_unref(*stepped);
        }
        Paths unlocked(unlocked_paths);
        // A prompt left open until the call's limit was not answered: it is
        // not shown again on a timer, as a dismissed one is not.
        if (!stepped || error) {
            m_gate.finish(turn.round, m_call.timed_out() ? UnlockGate::Outcome::Declined : UnlockGate::Outcome::Failed);
            if (!stepped)
                return std::unexpected(stepped.error());
            return std::unexpected(m_call.failure(error));
        }
        if (to_vector(unlocked).empty()) {
            // libsecret ends a prompt whose service left the bus as if it
            // had been dismissed: that was no answer of the user's.
            if (auto there = m_call.ping(); !there) {
                m_gate.finish(turn.round, UnlockGate::Outcome::Failed);
                return there;
            }
            m_gate.finish(turn.round, UnlockGate::Outcome::Declined);
            return fail(std::string(locked_text));
        }
        m_gate.finish(turn.round, UnlockGate::Outcome::Unlocked);
        return ok();
    }

    Result<std::optional<std::string>> secret(const std::string& item)
    {
        GAsyncResult* ready = TRY(m_call.step([&](GAsyncReadyCallback callback, gpointer data) {
            secret_service_get_secret_for_dbus_path(m_secrets, item.c_str(), m_call.cancellable(), callback, data);
        }));
        GError* error = nullptr;
        SecretValue* value = secret_service_get_secret_for_dbus_path_finish(m_secrets, ready, &error);
        g_object_unref(ready);
        if (!value) {
            if (error)
                return std::unexpected(m_call.failure(error));
            return fail("the Secret Service gave no secret for the entry");
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        std::optional<std::string> secret(std::string(bytes, length));
        // Wipes the store's copy before it goes back to the allocator.
        secret_value_unref(value);
        return secret;
    }

    Status delete_item(const std::string& item)
    {
        GAsyncResult* ready = TRY(m_call.step([&](GAsyncReadyCallback callback, gpointer data) {
            secret_service_delete_item_dbus_path(m_secrets, item.c_str(), m_call.cancellable(), callback, data);
        }));
        GError* error = nullptr;
        const gboolean deleted = secret_service_delete_item_dbus_path_finish(m_secrets, ready, &error);
        g_object_unref(ready);
        if (!deleted)
            return std::unexpected(m_call.failure(error));
        return ok();
    }

private:
    // Written by this store: the schema's name is among its attributes.
    Result<bool> is_ours(const std::string& item)
    {
        Variant attributes = TRY(m_call.property(item, secret_service::item_interface, "Attributes"));
        const gchar* schema = nullptr;
        return g_variant_is_of_type(attributes.get(), G_VARIANT_TYPE("a{ss}")) &&
               g_variant_lookup(attributes.get(), "xdg:schema", "&s", &schema) && std::string_view(schema) == schema_name;
    }

    Result<bool> is_locked(const std::string& collection)
    {
        Variant locked = TRY(m_call.property(collection, secret_service::collection_interface, "Locked"));
        // A collection that does not say is taken for locked: not known.
        return !g_variant_is_of_type(locked.get(), G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(locked.get());
    }

    Call& m_call;
    SecretService* m_secrets;
    UnlockGate& m_gate;
};

class SecretServiceStore final : public CredentialStore {
public:
    explicit SecretServiceStore(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

    Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override
    {
        return lookup(service, account, Prompting::Allowed);
    }

    Result<std::optional<std::string>> lookup(std::string_view service, std::string_view account, Prompting prompting)
    {
        Call call(m_shared->calls);
        Steps steps(call, TRY(call.service()), m_shared->gate);
        Attributes attributes(service, account);
        for (int unlocks = 0;; ++unlocks) {
            const Found found = TRY(steps.search(attributes));
            if (!found.ours.empty())
                return steps.secret(found.ours.front());
            // A locked item may be the entry, and a locked collection may
            // hide it: neither is "no entry".
            std::vector<std::string> locked = found.locked;
            if (locked.empty())
                locked = TRY(steps.locked_collections());
            if (locked.empty())
                return std::optional<std::string>();
            if (unlocks == unlocks_per_call)
                return fail(std::string(locked_text));
            TRY_STATUS(steps.unlock(locked, prompting));
        }
    }

    Status set(std::string_view service, std::string_view account, std::string_view secret) override
    {
        // Kept as a C string by the other programs that read items: a NUL
        // would cut it short.
        if (secret.find('\0') != std::string_view::npos)
            return fail("the credential store cannot keep a secret holding a NUL character");
        Call call(m_shared->calls);
        SecretService* secrets = TRY(call.service());
        TRY_STATUS(Steps(call, secrets, m_shared->gate).unlock_default_collection());
        Attributes attributes(service, account);
        const std::string label = fmt::format("Zelmar: {}", account);
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        auto stepped = call.step([&](GAsyncReadyCallback callback, gpointer data) {
            secret_service_store(secrets, &credential_schema, attributes.table(), SECRET_COLLECTION_DEFAULT,
                                 label.c_str(), value, call.cancellable(), callback, data);
        });
        secret_value_unref(value);
        GAsyncResult* ready = TRY(std::move(stepped));
        GError* error = nullptr;
        const gboolean stored = secret_service_store_finish(secrets, ready, &error);
        g_object_unref(ready);
        if (!stored)
            return std::unexpected(call.failure(error));
        return ok();
    }

    // A locked item cannot be deleted (gnome-keyring refuses): the removal
    // fails until it is unlocked, and never passes for done.
    Status remove(std::string_view service, std::string_view account) override
    {
        Call call(m_shared->calls);
        Steps steps(call, TRY(call.service()), m_shared->gate);
        Attributes attributes(service, account);
        for (int unlocks = 0;; ++unlocks) {
            const Found found = TRY(steps.search(attributes));
            for (const std::string& item : found.ours)
                TRY_STATUS(steps.delete_item(item));
            std::vector<std::string> locked = found.locked;
            if (locked.empty() && found.ours.empty())
                locked = TRY(steps.locked_collections());
            if (locked.empty())
                return ok();
            if (unlocks == unlocks_per_call)
                return fail(std::string(locked_text));
            TRY_STATUS(steps.unlock(locked, Prompting::Allowed));
        }
    }

    void watch_availability(std::function<void()> answerable) override
    {
        m_shared->listeners.add(std::move(answerable));
    }

    void user_asked() override { m_shared->gate.reset(); }

private:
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
    // demand), which costs more than the lookups after it: done now, on a
    // thread of its own, while the program goes on starting, its first
    // lookups find it ready. A service that never answers keeps this thread
    // only until the call's limit. It never shows the unlock prompt: that
    // is for the lookups that need an entry.
    std::thread([shared] {
        // A lookup of an entry that no one makes: the same steps as a real
        // one, and the service has its collections open after.
        (void)SecretServiceStore(shared).lookup(credential_service, "", Prompting::Never);
    }).detach();
    return std::make_unique<SecretServiceStore>(std::move(shared));
}

}  // namespace zelmar::platform
