#include "platform/http_client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <limits>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/text.h"

namespace zelmar::platform {

namespace {

void global_init_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One transfer at a time: an easy handle inside a multi handle of its own, so
// that a stop can wake the wait at once (curl_multi_wakeup) instead of at the
// next progress tick. The pair is kept between requests, and with it its
// open connections.
struct Slot {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;

    Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {}
    ~Slot()
    {
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            curl_multi_cleanup(multi);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
};

struct Transfer {
    HttpResponse response;
    std::size_t max_body_bytes = 0;
    bool too_large = false;
    const std::function<void(std::string_view)>* on_body = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (transfer.response.body.size() + bytes > transfer.max_body_bytes) {
        transfer.too_large = true;
        return 0;  // ends the transfer with a write error
    }
    transfer.response.body.append(data, bytes);
    if (transfer.on_body && *transfer.on_body)
        (*transfer.on_body)(std::string_view(data, bytes));
    return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    std::string_view line(data, bytes);
    // Every answer (an interim one, each redirect) starts with its status
    // line; only the last answer's headers are kept.
    if (line.starts_with("HTTP/")) {
        transfer.response.headers.clear();
        return bytes;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return bytes;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    transfer.response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    return bytes;
}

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

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    bool add(const std::string& line)
    {
        auto* grown = curl_slist_append(list, line.c_str());
        if (!grown)
            return false;
        list = grown;
        return true;
    }
};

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

// How long the transfer loop may sleep: until curl's next timer (a time-out,
// a connect attempt, a resolver check), however far off. A long poll that the
// service holds open then costs no wake-up at all until its answer comes; a
// stop wakes the wait through curl_multi_wakeup, and each transfer has a
// multi handle of its own, so no other request needs to wake it. With no
// timer running (curl then waits for its sockets alone) the request's own
// time-out bounds the sleep.
int wait_ms(CURLM* multi, std::chrono::milliseconds request_timeout)
{
    long timer_ms = -1;
    if (curl_multi_timeout(multi, &timer_ms) != CURLM_OK || timer_ms < 0)
        timer_ms = static_cast<long>(request_timeout.count());
    return static_cast<int>(std::clamp<long>(timer_ms, 0, std::numeric_limits<int>::max()));
}

class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(HttpClientOptions options) : m_options(std::move(options)) {}

    Result<HttpResponse> send(const HttpRequest& request) override
    {
        auto slot = take_slot();
        if (!slot->multi || !slot->easy)
            return fail("the HTTP client cannot be set up");
        auto answer = perform(*slot, request);
        give_back(std::move(slot));
        return answer;
    }

private:
    Result<HttpResponse> perform(Slot& slot, const HttpRequest& request)
    {
        const std::string scheme = scheme_of(request.url);
        if (scheme != "http" && scheme != "https")
            return fail(fmt::format("unsupported address scheme \"{}\"", scheme));

        HeaderList headers;
        for (const auto& header : request.headers) {
            if (!is_header_name(header.name))
                return fail(fmt::format("the header name \"{}\" is not valid", text::to_valid_utf8(header.name)));
            if (!text::is_header_value_safe(header.value))
                return fail(fmt::format("the header {} holds a line break or NUL", header.name));
            // "Name;" is curl's form of a header sent with an empty value.
            if (!headers.add(header.value.empty() ? header.name + ";" : header.name + ": " + header.value))
                return fail("out of memory");
        }
        // Bodies go at once: waiting for "100 Continue" only costs a round trip.
        if (request.body && !headers.add("Expect:"))
            return fail("out of memory");

        CURL* easy = slot.easy;
        curl_easy_reset(easy);
        Transfer transfer;
        transfer.max_body_bytes = m_options.max_body_bytes;
        transfer.on_body = &request.on_body;
        char error[CURL_ERROR_SIZE] = {};

        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, m_options.user_agent.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_options.connect_timeout.count()));
        const std::chrono::milliseconds request_timeout = request.timeout.value_or(m_options.timeout);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request_timeout.count()));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(m_options.max_body_bytes));
        if (m_options.ca_file)
            curl_easy_setopt(easy, CURLOPT_CAINFO, m_options.ca_file->c_str());
        if (m_options.proxy)
            curl_easy_setopt(easy, CURLOPT_PROXY, m_options.proxy->c_str());
        if (m_options.follow_redirects) {
            curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
            // A redirect never leaves https for plain http.
            curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : "http,https");
        }
        if (m_options.low_speed_bytes > 0 && m_options.low_speed_time.count() > 0) {
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(m_options.low_speed_bytes));
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(m_options.low_speed_time.count()));
        }

        if (request.method == "GET") {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else if (request.method == "POST" || request.method == "PUT" || request.method == "DELETE") {
            if (request.method != "POST")
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
            if (request.body) {
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
            } else if (request.method != "DELETE") {
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
            }
        } else {
            return fail(fmt::format("unsupported method {}", request.method));
        }

        if (curl_multi_add_handle(slot.multi, easy) != CURLM_OK)
            return fail("the HTTP client cannot be set up");
        std::atomic<bool> cancelled = false;
        CURLcode code = CURLE_OK;
        {
            std::stop_callback on_stop(request.stop, [&] {
                cancelled = true;
                curl_multi_wakeup(slot.multi);
            });
            for (;;) {
                int running = 0;
                if (curl_multi_perform(slot.multi, &running) != CURLM_OK) {
                    code = CURLE_FAILED_INIT;
                    break;
                }
                if (running == 0) {
                    int left = 0;
                    while (CURLMsg* message = curl_multi_info_read(slot.multi, &left)) {
                        if (message->msg == CURLMSG_DONE)
                            code = message->data.result;
                    }
                    break;
                }
                if (cancelled)
                    break;
                curl_multi_poll(slot.multi, nullptr, 0, wait_ms(slot.multi, request_timeout), nullptr);
                if (cancelled)
                    break;
            }
        }
        curl_multi_remove_handle(slot.multi, easy);

        if (cancelled)
            return fail("cancelled");
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        transfer.response.status = static_cast<int>(status);
        const bool failed = transfer.too_large || code != CURLE_OK;
        if (failed && is_final_error(status)) {
            // An error answer's body only explains the status; one that
            // cannot be read whole leaves the answer with no body.
            transfer.response.body.clear();
            return std::move(transfer.response);
        }
        if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED)
            return fail(fmt::format("the answer is larger than {} bytes", m_options.max_body_bytes));
        if (code != CURLE_OK)
            return fail(error[0] ? std::string(error) : std::string(curl_easy_strerror(code)));
        return std::move(transfer.response);
    }

    // Whether the status is that of a final answer outside 200–299: 400 and
    // up, and a redirect that is not followed.
    bool is_final_error(long status) const
    {
        return status >= 400 || (status >= 300 && !m_options.follow_redirects);
    }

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
        return std::make_unique<Slot>();
    }

    void give_back(std::unique_ptr<Slot> slot)
    {
        constexpr std::size_t kept_slots = 4;
        std::lock_guard lock(m_mutex);
        if (m_idle.size() < kept_slots)
            m_idle.push_back(std::move(slot));
    }

    HttpClientOptions m_options;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Slot>> m_idle;
};

}  // namespace

Result<std::unique_ptr<HttpClient>> make_http_client(HttpClientOptions options)
{
    global_init_once();
    if (options.proxy) {
        // Checked now, so that a proxy curl would refuse fails the client's
        // construction rather than every request.
        CURLU* url = curl_url();
        if (!url)
            return fail("out of memory");
        const CURLUcode parsed = curl_url_set(url, CURLUPART_URL, options.proxy->c_str(), CURLU_GUESS_SCHEME);
        curl_url_cleanup(url);
        if (parsed != CURLUE_OK)
            return fail(fmt::format("invalid proxy address: {}", curl_url_strerror(parsed)));
    }
    return std::make_unique<CurlHttpClient>(std::move(options));
}

}  // namespace zelmar::platform
