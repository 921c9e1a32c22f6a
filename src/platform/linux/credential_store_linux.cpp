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

#include "platform/credential_store.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>
// The D-Bus path calls tell a locked entry from a missing one, which the
// password calls do not.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

namespace zelmar::platform {
namespace {

// The schema name keeps our items apart from other programs' items that use
// the same attribute names.
const SecretSchema credential_schema = {
    "be.zelmar.desktop.Credential",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

constexpr const char* secret_service_name = "org.freedesktop.secrets";

// How long one call may wait for the service, an unlock prompt included.
// Long enough for a user to type a password into the prompt; past it the
// call ends, the prompt with it, and the caller asks again later.
constexpr auto call_limit = std::chrono::minutes(2);

// The calls in flight, so that the service leaving the bus ends them: an
// answer can no longer come from a service that has gone.
struct InFlight {
    std::mutex mutex;
    std::set<GCancellable*> calls;
};

InFlight& in_flight()
{
    static auto* calls = new InFlight;  // used until the very end of the process
    return *calls;
}

void cancel_calls_in_flight()
{
    auto& flight = in_flight();
    std::lock_guard lock(flight.mutex);
    for (GCancellable* call : flight.calls)
        g_cancellable_cancel(call);
}

// The store's own words for what went wrong; a GError never carries the secret.
Error to_error(GError* error)
{
    Error result{error && error->message ? error->message : "the credential store failed"};
    g_clear_error(&error);
    return result;
}

// A list of object paths as libsecret hands it out.
using Paths = std::unique_ptr<gchar*, decltype([](gchar** paths) { g_strfreev(paths); })>;

bool is_empty(const Paths& paths)
{
    return !paths || !paths.get()[0];
}

// One call to the service, on a main context of its own on the calling
// thread, which runs only while the call waits for a step.
class Call {
public:
    Call() : m_context(g_main_context_new()), m_cancellable(g_cancellable_new())
    {
        g_main_context_push_thread_default(m_context);
        m_limit = g_timeout_source_new(static_cast<guint>(std::chrono::milliseconds(call_limit).count()));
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
        auto& flight = in_flight();
        std::lock_guard lock(flight.mutex);
        flight.calls.insert(m_cancellable);
    }

    ~Call()
    {
        {
            auto& flight = in_flight();
            std::lock_guard lock(flight.mutex);
            flight.calls.erase(m_cancellable);
        }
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
        GSource* cancelled = g_cancellable_source_new(m_cancellable);
        GSource* grace = nullptr;
        bool given_up = false;
        // Only wakes the loop below, once.
        g_source_set_callback(
            cancelled, G_SOURCE_FUNC(+[](GCancellable*, gpointer) -> gboolean { return G_SOURCE_REMOVE; }), nullptr,
            nullptr);
        g_source_attach(cancelled, m_context);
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
        g_source_destroy(cancelled);
        g_source_unref(cancelled);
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
        return m_service;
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
            return Error{"the Secret Service left the bus"};
        }
        return to_error(error);
    }

private:
    GMainContext* m_context;
    GCancellable* m_cancellable;
    GSource* m_limit = nullptr;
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

class SecretServiceStore final : public CredentialStore {
public:
    Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override
    {
        Call call;
        SecretService* secrets = TRY(call.service());
        Attributes attributes(service, account);
        GAsyncResult* ready = TRY(call.step([&](GAsyncReadyCallback callback, gpointer data) {
            secret_service_search_for_dbus_paths(secrets, &credential_schema, attributes.table(), call.cancellable(),
                                                 callback, data);
        }));
        GError* error = nullptr;
        gchar** unlocked_paths = nullptr;
        gchar** locked_paths = nullptr;
        const gboolean searched =
            secret_service_search_for_dbus_paths_finish(secrets, ready, &unlocked_paths, &locked_paths, &error);
        g_object_unref(ready);
        Paths unlocked(unlocked_paths), locked(locked_paths);
        if (!searched)
            return std::unexpected(call.failure(error));
        if (is_empty(unlocked) && is_empty(locked))
            return std::optional<std::string>();
        if (is_empty(unlocked)) {
            // The service asks the user to unlock (its prompt) and answers
            // once they did, or dismissed it.
            ready = TRY(call.step([&](GAsyncReadyCallback callback, gpointer data) {
                secret_service_unlock_dbus_paths(secrets, const_cast<const gchar**>(locked.get()), call.cancellable(),
                                                 callback, data);
            }));
            gchar** now_unlocked = nullptr;
            secret_service_unlock_dbus_paths_finish(secrets, ready, &now_unlocked, &error);
            g_object_unref(ready);
            unlocked.reset(now_unlocked);
            if (error)
                return std::unexpected(call.failure(error));
        }
        // An entry that stays locked (its prompt was dismissed) is there all
        // the same: that is no answer, never "no entry".
        if (is_empty(unlocked))
            return fail("the keyring is locked");
        ready = TRY(call.step([&](GAsyncReadyCallback callback, gpointer data) {
            secret_service_get_secret_for_dbus_path(secrets, unlocked.get()[0], call.cancellable(), callback, data);
        }));
        SecretValue* value = secret_service_get_secret_for_dbus_path_finish(secrets, ready, &error);
        g_object_unref(ready);
        if (!value) {
            if (error)
                return std::unexpected(call.failure(error));
            return fail("the Secret Service gave no secret for the entry");
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        std::optional<std::string> secret(std::string(bytes, length));
        // Wipes the store's copy before it goes back to the allocator.
        secret_value_unref(value);
        return secret;
    }

    Status set(std::string_view service, std::string_view account, std::string_view secret) override
    {
        // Kept as a C string by the other programs that read items: a NUL
        // would cut it short.
        if (secret.find('\0') != std::string_view::npos)
            return fail("the credential store cannot keep a secret holding a NUL character");
        Call call;
        SecretService* secrets = TRY(call.service());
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

    Status remove(std::string_view service, std::string_view account) override
    {
        Call call;
        SecretService* secrets = TRY(call.service());
        Attributes attributes(service, account);
        GAsyncResult* ready = TRY(call.step([&](GAsyncReadyCallback callback, gpointer data) {
            secret_service_clear(secrets, &credential_schema, attributes.table(), call.cancellable(), callback, data);
        }));
        GError* error = nullptr;
        // FALSE without an error means there was nothing to remove.
        secret_service_clear_finish(secrets, ready, &error);
        g_object_unref(ready);
        if (error)
            return std::unexpected(call.failure(error));
        return ok();
    }

    void watch_availability(std::function<void()> answerable) override
    {
        // On the main context of the thread that registers (the main loop's):
        // the service's arrival and departure are told there.
        struct Watch {
            std::function<void()> answerable;
            bool reported = false;
        };
        g_bus_watch_name(
            G_BUS_TYPE_SESSION, secret_service_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
                auto* watch = static_cast<Watch*>(data);
                // The first report of a service already there changes nothing.
                const bool arrived = watch->reported;
                watch->reported = true;
                if (arrived)
                    watch->answerable();
            },
            [](GDBusConnection*, const gchar*, gpointer data) {
                static_cast<Watch*>(data)->reported = true;
                cancel_calls_in_flight();
            },
            new Watch{std::move(answerable)}, [](gpointer data) { delete static_cast<Watch*>(data); });
    }
};

}  // namespace

std::unique_ptr<CredentialStore> make_credential_store()
{
    // The first call of a process finds the Secret Service (starting it on
    // demand), which costs more than the lookups after it: done now, on a
    // thread of its own, while the program goes on starting, its first
    // lookups find it ready. A service that never answers keeps this thread
    // only until the call's limit.
    std::thread([] {
        // A lookup of an entry that no one makes: the same steps as a real
        // one, and the service has its collections open after.
        (void)SecretServiceStore().get(credential_service, "");
    }).detach();
    return std::make_unique<SecretServiceStore>();
}

}  // namespace zelmar::platform
