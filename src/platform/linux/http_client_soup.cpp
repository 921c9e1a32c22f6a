#include "platform/http_client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <fmt/format.h>

#include "base/text.h"

// The client sends with libsoup 3 and GLib's TLS, which the web view has
// loaded already, and asks the proxy resolver that the web view asks: GIO's
// default one (the desktop's settings, a PAC, libproxy's reading of the
// environment), so that a practice whose desktop names a mandatory proxy
// reaches the service as it reaches the site.

namespace zelmar::platform {

namespace {

struct ObjectUnref {
    void operator()(gpointer object) const
    {
        if (object)
            g_object_unref(object);
    }
};
template <class T>
using Owned = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using OwnedError = std::unique_ptr<GError, ErrorFree>;

struct UriUnref {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using OwnedUri = std::unique_ptr<GUri, UriUnref>;

struct TextFree {
    void operator()(gchar* text) const { g_free(text); }
};
using OwnedText = std::unique_ptr<gchar, TextFree>;

struct StrvFree {
    void operator()(gchar** list) const { g_strfreev(list); }
};
using OwnedStrv = std::unique_ptr<gchar*, StrvFree>;

// A source attached to a context, taken off it when the owner goes.
struct SourceDestroy {
    void operator()(GSource* source) const
    {
        g_source_destroy(source);
        g_source_unref(source);
    }
};
using AttachedSource = std::unique_ptr<GSource, SourceDestroy>;

AttachedSource attach(GSource* source, GMainContext* context)
{
    g_source_attach(source, context);
    return AttachedSource(source);
}

// A GLib error as one line of valid UTF-8.
std::string one_line(const GError* error)
{
    std::string text = text::to_valid_utf8_without_nul(error && error->message ? error->message : "unknown error");
    std::ranges::replace_if(text, [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return text;
}

// --- the proxy

bool only_direct(gchar** proxies)
{
    return proxies && proxies[0] && std::string_view(proxies[0]) == "direct://" && !proxies[1];
}

// A proxy address as the environment's variables write it ("host:3128" is
// http://host:3128), or none for an empty one.
std::optional<std::string> proxy_address(const char* value)
{
    if (!value)
        return std::nullopt;
    std::string address(text::trim(value));
    if (address.empty())
        return std::nullopt;
    if (address.find("://") == std::string::npos)
        address = "http://" + address;
    return address;
}

const char* first_set(std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value && *value)
            return value;
    }
    return nullptr;
}

// The environment's proxy variables, read as curl and most tools read them:
// http_proxy (lower case only, since a CGI host sets HTTP_PROXY from a
// request's header), https_proxy, all_proxy for the rest, and no_proxy's
// hosts direct ("*": all of them). None when they name no proxy.
GProxyResolver* make_environment_resolver()
{
    const auto all = proxy_address(first_set({"all_proxy", "ALL_PROXY"}));
    const auto http = proxy_address(std::getenv("http_proxy"));
    const auto https = proxy_address(first_set({"https_proxy", "HTTPS_PROXY"}));
    if (!all && !http && !https)
        return nullptr;
    std::vector<std::string> ignored;
    if (const char* no_proxy = first_set({"no_proxy", "NO_PROXY"})) {
        for (auto host : text::split(no_proxy, ',')) {
            host = text::trim(host);
            if (host == "*")
                return nullptr;
            if (!host.empty())
                ignored.emplace_back(host);
        }
    }
    std::vector<gchar*> ignored_list;
    for (auto& host : ignored)
        ignored_list.push_back(host.data());
    ignored_list.push_back(nullptr);
    auto* resolver = G_SIMPLE_PROXY_RESOLVER(g_simple_proxy_resolver_new(all ? all->c_str() : nullptr, ignored_list.data()));
    if (http)
        g_simple_proxy_resolver_set_uri_proxy(resolver, "http", http->c_str());
    if (https)
        g_simple_proxy_resolver_set_uri_proxy(resolver, "https", https->c_str());
    return G_PROXY_RESOLVER(resolver);
}

GProxyResolver* environment_resolver()
{
    // Read once (the program never changes them) and kept for the
    // process's life.
    static GProxyResolver* const resolver = make_environment_resolver();
    return resolver;
}

// Whether GIO's resolver left the environment's proxy variables unread when
// it answered "direct": GLib's stand-in (without glib-networking) never
// reads them, and the GNOME one reads the desktop's settings alone, which
// in the mode "none" name no proxy. libproxy, GIO's resolver on other
// desktops, reads them itself.
bool environment_left_unread(GProxyResolver* desktop)
{
    const std::string_view type = G_OBJECT_TYPE_NAME(desktop);
    if (type == "GDummyProxyResolver")
        return true;
    if (type != "GProxyResolverGnome")
        return false;
    constexpr const char* schema_id = "org.gnome.system.proxy";
    GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
    GSettingsSchema* schema = schemas ? g_settings_schema_source_lookup(schemas, schema_id, TRUE) : nullptr;
    if (!schema)
        return false;
    g_settings_schema_unref(schema);
    Owned<GSettings> settings(g_settings_new(schema_id));
    OwnedText mode(g_settings_get_string(settings.get(), "mode"));
    return std::string_view(mode.get()) == "none";
}

// The desktop's answer, or the environment's in its place.
gchar** with_environment(GProxyResolver* desktop, gchar** proxies, const gchar* uri, GCancellable* cancellable,
                         GError** error)
{
    if (!only_direct(proxies) || !environment_resolver() || !environment_left_unread(desktop))
        return proxies;
    g_strfreev(proxies);
    return g_proxy_resolver_lookup(environment_resolver(), uri, cancellable, error);
}

// The credentials that the resolver's answers carried
// ("http://user:password@host:3128"), by the proxy's "host:port".
class ProxyCredentials {
public:
    struct Login {
        std::string user;
        std::string password;
    };

    // Takes the credentials out of each proxy address, and keeps them: the
    // proxy's challenge is answered with them (libsoup 3.2, given them in
    // the address, sends its request to the proxy's own address instead).
    void take_out_of(gchar** proxies)
    {
        for (gchar** proxy = proxies; proxy && *proxy; ++proxy) {
            OwnedUri uri(g_uri_parse(*proxy, G_URI_FLAGS_HAS_PASSWORD, nullptr));
            if (!uri || !g_uri_get_user(uri.get()) || !g_uri_get_host(uri.get()))
                continue;
            const char* password = g_uri_get_password(uri.get());
            {
                std::lock_guard lock(m_mutex);
                m_logins[authority(g_uri_get_host(uri.get()), g_uri_get_port(uri.get()))] =
                    Login{g_uri_get_user(uri.get()), password ? password : ""};
            }
            gchar* bare = g_uri_join(G_URI_FLAGS_NONE, g_uri_get_scheme(uri.get()), nullptr, g_uri_get_host(uri.get()),
                                     g_uri_get_port(uri.get()), "", nullptr, nullptr);
            g_free(std::exchange(*proxy, bare));
        }
    }

    std::optional<Login> find(std::string_view authority) const
    {
        std::lock_guard lock(m_mutex);
        auto found = m_logins.find(std::string(authority));
        if (found == m_logins.end())
            return std::nullopt;
        return found->second;
    }

    bool any() const
    {
        std::lock_guard lock(m_mutex);
        return !m_logins.empty();
    }

    // libsoup's authentication reads a whole 401 or 407 answer before it
    // hands it over (to send the request again on the same connection), past
    // the size cap and failing one that is cut short, so the client's own
    // requests go without it; a proxy tunnel's CONNECT keeps it. Once a
    // proxy with credentials has challenged a request itself (plain http
    // through it), the client's requests go with it.
    bool challenged() const { return m_challenged; }
    void set_challenged() { m_challenged = true; }

private:
    // As libsoup names a proxy that asks for credentials.
    static std::string authority(const char* host, int port) { return fmt::format("{}:{}", host, port); }

    mutable std::mutex m_mutex;
    std::map<std::string, Login, std::less<>> m_logins;
    std::atomic<bool> m_challenged = false;
};

// The client's proxy resolver: the options' proxy for every address, or
// GIO's default resolver, which the web view follows, with the
// environment's variables kept where the desktop names no proxy. The
// credentials in its answers are kept apart for the proxy's challenge.
struct ClientProxyResolver {
    GObject parent_instance;
    GProxyResolver* fixed;  // the options' proxy, or none: the desktop's
    ProxyCredentials* credentials;
};
struct ClientProxyResolverClass {
    GObjectClass parent_class;
};

void client_proxy_resolver_interface_init(GProxyResolverInterface* interface);

G_DEFINE_TYPE_WITH_CODE(ClientProxyResolver, client_proxy_resolver, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_PROXY_RESOLVER, client_proxy_resolver_interface_init))

ClientProxyResolver* as_client_resolver(gpointer object)
{
    return G_TYPE_CHECK_INSTANCE_CAST(object, client_proxy_resolver_get_type(), ClientProxyResolver);
}

void client_proxy_resolver_init(ClientProxyResolver* self)
{
    self->fixed = nullptr;
    self->credentials = new ProxyCredentials;
}

void client_proxy_resolver_finalize(GObject* object)
{
    auto* self = as_client_resolver(object);
    if (self->fixed)
        g_object_unref(self->fixed);
    delete self->credentials;
    G_OBJECT_CLASS(client_proxy_resolver_parent_class)->finalize(object);
}

void client_proxy_resolver_class_init(ClientProxyResolverClass* type)
{
    G_OBJECT_CLASS(type)->finalize = client_proxy_resolver_finalize;
}

gboolean client_proxy_resolver_is_supported(GProxyResolver*)
{
    return TRUE;
}

GProxyResolver* asked_resolver(ClientProxyResolver* self)
{
    return self->fixed ? self->fixed : g_proxy_resolver_get_default();
}

// The asked resolver's answer made final: the environment's where the
// desktop's leaves it unread, the credentials taken out.
gchar** final_answer(ClientProxyResolver* self, gchar** proxies, const gchar* uri, GCancellable* cancellable,
                     GError** error)
{
    if (proxies && !self->fixed)
        proxies = with_environment(asked_resolver(self), proxies, uri, cancellable, error);
    if (proxies)
        self->credentials->take_out_of(proxies);
    return proxies;
}

gchar** client_proxy_resolver_lookup(GProxyResolver* resolver, const gchar* uri, GCancellable* cancellable,
                                     GError** error)
{
    auto* self = as_client_resolver(resolver);
    gchar** proxies = g_proxy_resolver_lookup(asked_resolver(self), uri, cancellable, error);
    return final_answer(self, proxies, uri, cancellable, error);
}

void on_asked_resolver_answer(GObject* asked, GAsyncResult* result, gpointer data)
{
    GTask* task = G_TASK(data);
    GError* error = nullptr;
    gchar** proxies = g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(asked), result, &error);
    proxies = final_answer(as_client_resolver(g_task_get_source_object(task)), proxies,
                           static_cast<const gchar*>(g_task_get_task_data(task)), g_task_get_cancellable(task), &error);
    if (proxies)
        g_task_return_pointer(task, proxies, reinterpret_cast<GDestroyNotify>(g_strfreev));
    else
        g_task_return_error(task, error);
    g_object_unref(task);
}

void client_proxy_resolver_lookup_async(GProxyResolver* resolver, const gchar* uri, GCancellable* cancellable,
                                        GAsyncReadyCallback callback, gpointer data)
{
    GTask* task = g_task_new(resolver, cancellable, callback, data);
    g_task_set_task_data(task, g_strdup(uri), g_free);
    g_proxy_resolver_lookup_async(asked_resolver(as_client_resolver(resolver)), uri, cancellable,
                                  on_asked_resolver_answer, task);
}

gchar** client_proxy_resolver_lookup_finish(GProxyResolver*, GAsyncResult* result, GError** error)
{
    return static_cast<gchar**>(g_task_propagate_pointer(G_TASK(result), error));
}

void client_proxy_resolver_interface_init(GProxyResolverInterface* interface)
{
    interface->is_supported = client_proxy_resolver_is_supported;
    interface->lookup = client_proxy_resolver_lookup;
    interface->lookup_async = client_proxy_resolver_lookup_async;
    interface->lookup_finish = client_proxy_resolver_lookup_finish;
}

// Answers a proxy's challenge with the credentials that its address carried;
// a second challenge (credentials refused) is left as the answer, 407.
gboolean on_authenticate(SoupMessage*, SoupAuth* auth, gboolean retrying, gpointer resolver)
{
    if (retrying || !soup_auth_is_for_proxy(auth))
        return FALSE;
    auto login = as_client_resolver(resolver)->credentials->find(soup_auth_get_authority(auth));
    if (!login)
        return FALSE;
    soup_auth_authenticate(auth, login->user.c_str(), login->password.c_str());
    return TRUE;
}

// The resolver for the client's requests: one proxy for all when the
// options name one, else the desktop's.
Result<Owned<GProxyResolver>> make_proxy_resolver(const std::optional<std::string>& proxy)
{
    Owned<GProxyResolver> fixed;
    if (proxy) {
        const auto address = proxy_address(proxy->c_str());
        if (!address)
            return fail("invalid proxy address: it is empty");
        GError* raw = nullptr;
        OwnedUri uri(g_uri_parse(address->c_str(), G_URI_FLAGS_HAS_PASSWORD, &raw));
        if (!uri) {
            OwnedError error(raw);
            return fail(fmt::format("invalid proxy address: {}", one_line(error.get())));
        }
        const std::string_view scheme = g_uri_get_scheme(uri.get());
        constexpr std::string_view schemes[] = {"http", "socks", "socks4", "socks4a", "socks5"};
        if (std::ranges::find(schemes, scheme) == std::end(schemes))
            return fail(fmt::format("invalid proxy address: the scheme \"{}\" is not supported",
                                    text::to_valid_utf8(scheme)));
        if (!g_uri_get_host(uri.get()) || !*g_uri_get_host(uri.get()))
            return fail("invalid proxy address: it names no host");
        fixed.reset(g_simple_proxy_resolver_new(address->c_str(), nullptr));
    } else {
        // GIO's resolver is made once per process, and the GNOME one hears
        // of the desktop's changes on the context it is made on: made here,
        // outside any request's own context, that is the program's main one.
        g_proxy_resolver_get_default();
    }
    auto* resolver = as_client_resolver(g_object_new(client_proxy_resolver_get_type(), nullptr));
    resolver->fixed = fixed.release();
    return Owned<GProxyResolver>(G_PROXY_RESOLVER(resolver));
}

// --- the request

// A header name is an HTTP token: anything else could change the request.
bool is_header_name(std::string_view name)
{
    if (name.empty())
        return false;
    return std::ranges::all_of(name, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// The scheme of a URL as written, in lower case ("https"), or empty.
std::string scheme_of(std::string_view url)
{
    const auto colon = url.find(':');
    if (colon == std::string_view::npos)
        return {};
    std::string scheme(url.substr(0, colon));
    for (char& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme;
}

// The request's own faults, found before anything is sent.
Result<void> check_request(const HttpRequest& request)
{
    const std::string scheme = scheme_of(request.url);
    if (scheme != "http" && scheme != "https")
        return fail(fmt::format("unsupported address scheme \"{}\"", text::to_valid_utf8(scheme)));
    constexpr std::string_view methods[] = {"GET", "POST", "PUT", "DELETE"};
    if (std::ranges::find(methods, request.method) == std::end(methods))
        return fail(fmt::format("unsupported method {}", text::to_valid_utf8(request.method)));
    for (const auto& header : request.headers) {
        if (!is_header_name(header.name))
            return fail(fmt::format("the header name \"{}\" is not valid", text::to_valid_utf8(header.name)));
        if (!text::is_header_value_safe(header.value))
            return fail(fmt::format("the header {} holds a line break or NUL", header.name));
    }
    return {};
}

// libsoup's flags for http(s) addresses, as the enum type that C++ wants.
constexpr auto http_uri_flags = static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS);

bool is_redirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Makes a context its thread's default for a scope: the sources and
// callbacks of what starts inside it run when that context is run.
class ThreadDefault {
public:
    explicit ThreadDefault(GMainContext* context) : m_context(context) { g_main_context_push_thread_default(context); }
    ~ThreadDefault() { g_main_context_pop_thread_default(m_context); }
    ThreadDefault(const ThreadDefault&) = delete;
    ThreadDefault& operator=(const ThreadDefault&) = delete;

private:
    GMainContext* m_context;
};

// What a client's sessions share.
struct SessionSettings {
    std::string user_agent;
    Owned<GProxyResolver> proxy_resolver;  // a ClientProxyResolver
    Owned<GTlsDatabase> tls_database;  // none: the system's store

    ProxyCredentials& proxy_credentials() const { return *as_client_resolver(proxy_resolver.get())->credentials; }
};

// One request at a time: a session made on a main context of its own,
// which the sending thread makes its default while it sends and runs
// until the request ends. libsoup ties a session and its connections to
// the context it was made on; each session here is used by one thread at a
// time, always on that context. Kept between requests with its open
// connections.
class Slot {
public:
    explicit Slot(const SessionSettings& settings) : m_context(g_main_context_new())
    {
        ThreadDefault inside(m_context);
        m_session = soup_session_new_with_options("proxy-resolver", settings.proxy_resolver.get(), "timeout", 0u,
                                                  nullptr);
        if (!settings.user_agent.empty())
            soup_session_set_user_agent(m_session, settings.user_agent.c_str());
        if (settings.tls_database)
            soup_session_set_tls_database(m_session, settings.tls_database.get());
        // Bodies are taken as sent: no Accept-Encoding, so that the size cap
        // and the pieces shown are those of the bytes that came.
        soup_session_remove_feature_by_type(m_session, SOUP_TYPE_CONTENT_DECODER);
        // Every message, the proxy tunnels' CONNECT among them, answers a
        // proxy's challenge with the credentials its address carried.
        g_signal_connect(m_session, "request-queued", G_CALLBACK(+[](SoupSession*, SoupMessage* message, gpointer resolver) {
            const auto handler = reinterpret_cast<gpointer>(on_authenticate);
            if (!g_signal_handler_find(message, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, handler, nullptr))
                g_signal_connect(message, "authenticate", G_CALLBACK(on_authenticate), resolver);
        }), settings.proxy_resolver.get());
    }
    ~Slot()
    {
        {
            ThreadDefault inside(m_context);
            g_object_unref(m_session);
            // The connections' last callbacks, so that nothing is left owing.
            for (int i = 0; i < 100 && g_main_context_iteration(m_context, FALSE); ++i) {
            }
        }
        g_main_context_unref(m_context);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    GMainContext* context() const { return m_context; }
    SoupSession* session() const { return m_session; }

private:
    GMainContext* m_context;
    SoupSession* m_session = nullptr;
};

// An asynchronous call's result, taken by running the context until it has
// come.
struct Pending {
    GAsyncResult* result = nullptr;

    static void ready(GObject*, GAsyncResult* result, gpointer data)
    {
        static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
    }
    Owned<GAsyncResult> wait(GMainContext* context)
    {
        while (!result)
            g_main_context_iteration(context, TRUE);
        return Owned<GAsyncResult>(std::exchange(result, nullptr));
    }
};

// One request with its redirects, on the slot's context: the stop, the
// time-outs and the speed check are sources on that context that cancel
// what is in flight, and each says why.
class Exchange {
public:
    Exchange(const Slot& slot, const HttpClientOptions& options, ProxyCredentials& credentials,
             const HttpRequest& request)
        : m_context(slot.context()), m_session(slot.session()), m_options(options), m_credentials(credentials),
          m_request(request),
          m_cancellable(g_cancellable_new()), m_stop(g_cancellable_new())
    {
    }

    Result<HttpResponse> run()
    {
        // A stop comes from another thread: it cancels a cancellable that
        // only wakes this context, whose source then ends the request here.
        std::stop_callback on_stop(m_request.stop, [this] { g_cancellable_cancel(m_stop.get()); });
        if (m_request.stop.stop_requested())
            return fail("cancelled");
        auto stop_source = attach(g_cancellable_source_new(m_stop.get()), m_context);
        g_source_set_callback(stop_source.get(), G_SOURCE_FUNC(+[](GCancellable*, gpointer self) -> gboolean {
                                  static_cast<Exchange*>(self)->end(Ending::stopped);
                                  return G_SOURCE_REMOVE;
                              }),
                              this, nullptr);
        const auto timeout = m_request.timeout.value_or(m_options.timeout);
        auto total = attach(g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(timeout.count(), 0))), m_context);
        g_source_set_callback(total.get(), +[](gpointer self) -> gboolean {
            static_cast<Exchange*>(self)->end(Ending::timed_out);
            return G_SOURCE_REMOVE;
        }, this, nullptr);
        AttachedSource speed_check;
        if (m_options.low_speed_bytes > 0 && m_options.low_speed_time.count() > 0) {
            speed_check = attach(g_timeout_source_new_seconds(1), m_context);
            g_source_set_callback(speed_check.get(), +[](gpointer self) -> gboolean {
                return static_cast<Exchange*>(self)->check_speed();
            }, this, nullptr);
        }
        m_last_tick = std::chrono::steady_clock::now();

        auto answer = exchange();
        if (m_ending != Ending::none && !answer)
            return fail(ending_text(timeout));
        return answer;
    }

private:
    enum class Ending { none, stopped, timed_out, not_connected, too_slow, untrusted };

    void end(Ending why)
    {
        if (m_ending == Ending::none)
            m_ending = why;
        g_cancellable_cancel(m_cancellable.get());
    }

    std::string ending_text(std::chrono::milliseconds timeout) const
    {
        switch (m_ending) {
        case Ending::stopped: return "cancelled";
        case Ending::timed_out: return fmt::format("the request timed out after {} ms", timeout.count());
        case Ending::not_connected:
            return fmt::format("no connection within {} ms", m_options.connect_timeout.count());
        case Ending::too_slow:
            return fmt::format("the transfer was slower than {} bytes a second for {} s", m_options.low_speed_bytes,
                               m_options.low_speed_time.count());
        case Ending::untrusted: return "Unacceptable TLS certificate";
        case Ending::none: break;
        }
        return "cancelled";
    }

    // A transfer fails once it has stayed below the low speed for the whole
    // low-speed time, checked once a second.
    gboolean check_speed()
    {
        const auto now = std::chrono::steady_clock::now();
        const auto bytes = m_received - m_received_at_tick;
        const auto seconds = std::chrono::duration<double>(now - m_last_tick).count();
        if (static_cast<double>(bytes) < static_cast<double>(m_options.low_speed_bytes) * seconds) {
            if (!m_slow_since)
                m_slow_since = m_last_tick;
            if (now - *m_slow_since >= m_options.low_speed_time) {
                end(Ending::too_slow);
                return G_SOURCE_REMOVE;
            }
        } else {
            m_slow_since.reset();
        }
        m_last_tick = now;
        m_received_at_tick = m_received;
        return G_SOURCE_CONTINUE;
    }

    // Whether the status is that of a final answer outside 200–299: 400 and
    // up, and a redirect that is not followed.
    bool is_final_error(int status) const
    {
        return status >= 400 || (status >= 300 && !m_options.follow_redirects);
    }

    Owned<SoupMessage> make_message(const std::string& method, GUri* uri, const std::optional<std::string>& body) const
    {
        Owned<SoupMessage> message(soup_message_new_from_uri(method.c_str(), uri));
        // Redirects are followed here, by the rules below, or not at all.
        soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);
        if (!m_credentials.challenged())
            soup_message_disable_feature(message.get(), SOUP_TYPE_AUTH_MANAGER);
        SoupMessageHeaders* headers = soup_message_get_request_headers(message.get());
        for (const auto& header : m_request.headers)
            soup_message_headers_append(headers, header.name.c_str(), header.value.c_str());
        // A POST or PUT without a body still says so (Content-Length: 0).
        if (body || method == "POST" || method == "PUT") {
            const std::string& bytes = body ? *body : std::string();
            GBytes* content = g_bytes_new(bytes.data(), bytes.size());
            soup_message_set_request_body_from_bytes(message.get(), nullptr, content);
            g_bytes_unref(content);
        }
        return message;
    }

    Result<HttpResponse> exchange()
    {
        GError* raw = nullptr;
        OwnedUri uri(g_uri_parse(m_request.url.c_str(), http_uri_flags, &raw));
        if (!uri) {
            OwnedError error(raw);
            return fail("the address is not a valid URL");
        }
        std::string method = m_request.method;
        std::optional<std::string> body = m_request.body;
        constexpr int max_redirects = 10;
        for (int redirects = 0;; ++redirects) {
            const bool challenged = m_credentials.challenged();
            auto message = make_message(method, uri.get(), body);
            auto sent = TRY(send(message.get()));
            int status = static_cast<int>(soup_message_get_status(message.get()));
            if (status == 407 && !challenged && m_credentials.any()) {
                // Sent again, with the proxy's challenge answered.
                m_credentials.set_challenged();
                discard(sent.get());
                message = make_message(method, uri.get(), body);
                sent = TRY(send(message.get()));
                status = static_cast<int>(soup_message_get_status(message.get()));
            }
            const char* location =
                soup_message_headers_get_one(soup_message_get_response_headers(message.get()), "Location");
            if (!m_options.follow_redirects || !is_redirect(status) || !location)
                return read_answer(message.get(), sent.get());
            discard(sent.get());
            if (redirects == max_redirects)
                return fail(fmt::format("more than {} redirects", max_redirects));
            OwnedUri next(g_uri_parse_relative(uri.get(), location, http_uri_flags, &raw));
            if (!next) {
                OwnedError error(raw);
                return fail("a redirect to an address that is not a valid URL");
            }
            const std::string next_scheme = g_uri_get_scheme(next.get());
            const std::string scheme = g_uri_get_scheme(uri.get());
            if (next_scheme != "http" && next_scheme != "https")
                return fail(fmt::format("a redirect to the scheme \"{}\" is refused", text::to_valid_utf8(next_scheme)));
            // A redirect never leaves https for plain http.
            if (scheme == "https" && next_scheme != "https")
                return fail("a redirect from https to http is refused");
            // As browsers and curl do: a 303 asks for a GET, and so does a
            // 301 or 302 that answers a POST.
            if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
                method = "GET";
                body.reset();
            }
            uri = std::move(next);
        }
    }

    // Sends the message and waits for its answer's headers.
    Result<Owned<GInputStream>> send(SoupMessage* message)
    {
        // The connect time-out holds until the request starts on a connection
        // (with its proxy tunnel and TLS): a reused connection meets it at
        // once. libsoup says so as the message starts, and (in case a form of
        // the protocol does not) as its headers have been written.
        m_connected = false;
        const auto connected = G_CALLBACK(+[](SoupMessage*, gpointer self) { static_cast<Exchange*>(self)->m_connected = true; });
        const gulong starting = g_signal_connect(message, "starting", connected, this);
        const gulong wrote = g_signal_connect(message, "wrote-headers", connected, this);
        auto connect_limit =
            attach(g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(m_options.connect_timeout.count(), 0))),
                   m_context);
        g_source_set_callback(connect_limit.get(), +[](gpointer data) -> gboolean {
            auto* self = static_cast<Exchange*>(data);
            if (!self->m_connected)
                self->end(Ending::not_connected);
            return G_SOURCE_REMOVE;
        }, this, nullptr);

        // GLib's TLS resumes a session that another client's connection to
        // the same server left, without checking the certificate again: a
        // client that trusts only its own CA file (or the system's store)
        // would take what another trusted. The certificate's errors are still
        // worked out against this client's trust, so they are checked here.
        const gulong handshake = g_signal_connect(message, "network-event",
            G_CALLBACK(+[](SoupMessage*, GSocketClientEvent event, GIOStream* connection, gpointer self) {
                if (event == G_SOCKET_CLIENT_TLS_HANDSHAKED && G_IS_TLS_CONNECTION(connection) &&
                    g_tls_connection_get_peer_certificate_errors(G_TLS_CONNECTION(connection)) != 0)
                    static_cast<Exchange*>(self)->end(Ending::untrusted);
            }), this);

        Pending pending;
        soup_session_send_async(m_session, message, G_PRIORITY_DEFAULT, m_cancellable.get(), Pending::ready, &pending);
        auto result = pending.wait(m_context);
        GError* raw = nullptr;
        Owned<GInputStream> stream(soup_session_send_finish(m_session, result.get(), &raw));
        g_signal_handler_disconnect(message, starting);
        g_signal_handler_disconnect(message, wrote);
        g_signal_handler_disconnect(message, handshake);
        if (!stream) {
            OwnedError error(raw);
            return fail(one_line(error.get()));
        }
        return stream;
    }

    // Closes an answer's body without waiting for the rest of it: a body
    // closed before its end is skipped by reading it, which a held or slow
    // answer would make a wait; closed through a cancelled cancellable, its
    // connection is dropped instead.
    static void discard(GInputStream* stream)
    {
        Owned<GCancellable> now(g_cancellable_new());
        g_cancellable_cancel(now.get());
        g_input_stream_close(stream, now.get(), nullptr);
    }

    // Closes a body read to its end, whose connection goes back to the
    // session's pool for the next request.
    static void close_read(GInputStream* stream) { g_input_stream_close(stream, nullptr, nullptr); }

    Result<HttpResponse> read_answer(SoupMessage* message, GInputStream* stream)
    {
        HttpResponse response;
        response.status = static_cast<int>(soup_message_get_status(message));
        SoupMessageHeaders* headers = soup_message_get_response_headers(message);
        soup_message_headers_foreach(headers, +[](const char* name, const char* value, gpointer data) {
            static_cast<HttpResponse*>(data)->headers.push_back({name, value});
        }, &response);

        auto body = read_body(headers, stream, response.body);
        if (body)
            close_read(stream);
        else
            discard(stream);
        if (m_ending == Ending::stopped)
            return fail("cancelled");
        if (!body && is_final_error(response.status)) {
            // An error answer's body only explains the status; one that
            // cannot be read whole leaves the answer with no body.
            response.body.clear();
            return response;
        }
        if (!body)
            return std::unexpected(std::move(body).error());
        return response;
    }

    // Reads the body whole into `body`, showing each piece as it comes.
    Result<void> read_body(SoupMessageHeaders* headers, GInputStream* stream, std::string& body)
    {
        const auto too_large = [&] { return fail(fmt::format("the answer is larger than {} bytes", m_options.max_body_bytes)); };
        if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
            static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers)) > m_options.max_body_bytes)
            return too_large();
        std::array<char, 64 * 1024> buffer;
        for (;;) {
            Pending pending;
            g_input_stream_read_async(stream, buffer.data(), buffer.size(), G_PRIORITY_DEFAULT, m_cancellable.get(),
                                      Pending::ready, &pending);
            auto result = pending.wait(m_context);
            GError* raw = nullptr;
            const gssize got = g_input_stream_read_finish(stream, result.get(), &raw);
            if (got < 0) {
                OwnedError error(raw);
                if (m_ending != Ending::none)
                    return fail(ending_text(m_request.timeout.value_or(m_options.timeout)));
                return fail(one_line(error.get()));
            }
            if (got == 0)
                return {};
            const auto size = static_cast<std::size_t>(got);
            m_received += size;
            if (body.size() + size > m_options.max_body_bytes)
                return too_large();
            body.append(buffer.data(), size);
            if (m_request.on_body)
                m_request.on_body(std::string_view(buffer.data(), size));
        }
    }

    GMainContext* m_context;
    SoupSession* m_session;
    const HttpClientOptions& m_options;
    ProxyCredentials& m_credentials;
    const HttpRequest& m_request;
    Owned<GCancellable> m_cancellable;  // what libsoup's calls in flight watch
    Owned<GCancellable> m_stop;  // cancelled by the stop, from any thread
    Ending m_ending = Ending::none;
    bool m_connected = false;
    std::size_t m_received = 0;
    std::size_t m_received_at_tick = 0;
    std::chrono::steady_clock::time_point m_last_tick;
    std::optional<std::chrono::steady_clock::time_point> m_slow_since;
};

class SoupHttpClient final : public HttpClient {
public:
    SoupHttpClient(HttpClientOptions options, SessionSettings settings)
        : m_options(std::move(options)), m_settings(std::move(settings))
    {
    }

    Result<HttpResponse> send(const HttpRequest& request) override
    {
        TRY(check_request(request));
        auto slot = take_slot();
        Result<HttpResponse> answer;
        {
            ThreadDefault inside(slot->context());
            answer = Exchange(*slot, m_options, m_settings.proxy_credentials(), request).run();
        }
        give_back(std::move(slot));
        return answer;
    }

private:
    std::unique_ptr<Slot> take_slot()
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_idle.empty()) {
                auto slot = std::move(m_idle.back());
                m_idle.pop_back();
                return slot;
            }
        }
        return std::make_unique<Slot>(m_settings);
    }

    void give_back(std::unique_ptr<Slot> slot)
    {
        constexpr std::size_t kept_slots = 4;
        std::lock_guard lock(m_mutex);
        if (m_idle.size() < kept_slots)
            m_idle.push_back(std::move(slot));
    }

    HttpClientOptions m_options;
    SessionSettings m_settings;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Slot>> m_idle;
};

}  // namespace

Result<std::unique_ptr<HttpClient>> make_http_client(HttpClientOptions options)
{
    SessionSettings settings;
    settings.user_agent = options.user_agent;
    // Checked now, so that a proxy or CA file that cannot serve fails the
    // client's construction rather than every request.
    settings.proxy_resolver = TRY(make_proxy_resolver(options.proxy));
    if (options.ca_file) {
        GError* raw = nullptr;
        settings.tls_database.reset(g_tls_file_database_new(options.ca_file->c_str(), &raw));
        if (!settings.tls_database) {
            OwnedError error(raw);
            return fail(fmt::format("the CA file cannot be read: {}", one_line(error.get())));
        }
    }
    return std::make_unique<SoupHttpClient>(std::move(options), std::move(settings));
}

}  // namespace zelmar::platform
