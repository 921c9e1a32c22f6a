#include "platform/print_queues.h"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include <cups/cups.h>

namespace zelmar::platform {
namespace {

// The CUPS library is loaded when the first job is printed, not linked: the
// program starts without it (and its dependencies) to load and link, and a
// machine without it fails only its print jobs.
struct Cups {
    decltype(&::cupsLastError) cupsLastError;
    decltype(&::cupsLastErrorString) cupsLastErrorString;
    decltype(&::ippErrorString) ippErrorString;
    decltype(&::httpClose) httpClose;
    decltype(&::cupsSetPasswordCB2) cupsSetPasswordCB2;
    decltype(&::cupsSetServer) cupsSetServer;
    decltype(&::httpConnect2) httpConnect2;
    decltype(&::cupsServer) cupsServer;
    decltype(&::ippPort) ippPort;
    decltype(&::cupsEncryption) cupsEncryption;
    decltype(&::cupsCreateJob) cupsCreateJob;
    decltype(&::cupsCancelJob2) cupsCancelJob2;
    decltype(&::cupsStartDocument) cupsStartDocument;
    decltype(&::cupsWriteRequestData) cupsWriteRequestData;
    decltype(&::cupsFinishDocument) cupsFinishDocument;
};

// The library's functions, or none when it cannot be loaded (said once in
// `why`). Loaded once per process, and never unloaded.
const Cups* cups_library(std::string* why)
{
    static std::once_flag once;
    static std::optional<Cups> library;
    static std::string failure;
    std::call_once(once, [] {
        void* handle = ::dlopen("libcups.so.2", RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* text = ::dlerror();
            failure = text ? text : "libcups.so.2 cannot be loaded";
            return;
        }
        Cups found{};
        bool complete = true;
        auto take = [&](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, name));
            if (!function) {
                complete = false;
                failure = std::string("libcups.so.2 has no ") + name;
            }
        };
        take(found.cupsLastError, "cupsLastError");
        take(found.cupsLastErrorString, "cupsLastErrorString");
        take(found.ippErrorString, "ippErrorString");
        take(found.httpClose, "httpClose");
        take(found.cupsSetPasswordCB2, "cupsSetPasswordCB2");
        take(found.cupsSetServer, "cupsSetServer");
        take(found.httpConnect2, "httpConnect2");
        take(found.cupsServer, "cupsServer");
        take(found.ippPort, "ippPort");
        take(found.cupsEncryption, "cupsEncryption");
        take(found.cupsCreateJob, "cupsCreateJob");
        take(found.cupsCancelJob2, "cupsCancelJob2");
        take(found.cupsStartDocument, "cupsStartDocument");
        take(found.cupsWriteRequestData, "cupsWriteRequestData");
        take(found.cupsFinishDocument, "cupsFinishDocument");
        if (complete)
            library = found;
    });
    if (!library && why)
        *why = failure;
    return library ? &*library : nullptr;
}

// How long the connection to the scheduler may take to open.
constexpr int connect_limit_ms = 30'000;

// CUPS printer names are printable, at most 127 bytes, and hold no blank,
// "/", "\", quote or "#"; a name from outside that breaks these rules would
// change the address the request goes to (another resource of the scheduler).
bool is_queue_name(std::string_view name)
{
    if (name.empty() || name.size() > 127)
        return false;
    for (unsigned char c : name) {
        if (c <= ' ' || c == 0x7f || c == '/' || c == '\\' || c == '\'' || c == '"' || c == '#')
            return false;
    }
    return true;
}

// The last error of CUPS on this thread.
PrintQueueError last_error(const Cups& cups)
{
    const ipp_status_t status = cups.cupsLastError();
    const char* text = cups.cupsLastErrorString();
    PrintQueueError error;
    error.access_denied = status == IPP_STATUS_ERROR_FORBIDDEN || status == IPP_STATUS_ERROR_NOT_AUTHENTICATED ||
                          status == IPP_STATUS_ERROR_NOT_AUTHORIZED;
    error.cause = text != nullptr && *text != '\0' ? text : cups.ippErrorString(status);
    return error;
}

// The default password callback asks on the terminal, which would hold the
// print thread of a program started from one; a program has no one to ask.
const char* no_password(const char*, http_t*, const char*, const char*, void*)
{
    return nullptr;
}

struct HttpCloser {
    const Cups* cups;
    void operator()(http_t* http) const { cups->httpClose(http); }
};

class CupsPrintQueues final : public PrintQueues {
public:
    std::expected<void, PrintQueueError> print_raw(std::string_view queue, std::string_view document,
                                                   std::span<const std::uint8_t> bytes) override
    {
        if (!is_queue_name(queue))
            return std::unexpected(PrintQueueError{false, "not a print queue name"});
        const std::string name(queue);
        const std::string title(document);
        std::string why;
        const Cups* library = cups_library(&why);
        if (!library)
            return std::unexpected(PrintQueueError{false, why});
        const Cups& cups = *library;

        // CUPS keeps its settings and last error per thread. Forgetting the
        // server makes each job read it anew, as "lp" does: a changed
        // CUPS_SERVER or client.conf holds from the next job on.
        cups.cupsSetPasswordCB2(no_password, nullptr);
        cups.cupsSetServer(nullptr);
        std::unique_ptr<http_t, HttpCloser> http(
            cups.httpConnect2(cups.cupsServer(), cups.ippPort(), nullptr, AF_UNSPEC, cups.cupsEncryption(), 1,
                              connect_limit_ms, nullptr),
            HttpCloser{&cups});
        if (!http)
            return std::unexpected(last_error(cups));

        const int job = cups.cupsCreateJob(http.get(), name.c_str(), title.c_str(), 0, nullptr);
        if (job == 0)
            return std::unexpected(last_error(cups));
        auto cancel = [&](PrintQueueError error) {
            cups.cupsCancelJob2(http.get(), name.c_str(), job, 0);
            return std::unexpected(std::move(error));
        };
        if (cups.cupsStartDocument(http.get(), name.c_str(), job, title.c_str(), CUPS_FORMAT_RAW, 1) !=
            HTTP_STATUS_CONTINUE)
            return cancel(last_error(cups));
        // One write with the whole document; CUPS sends it in as many pieces
        // as the connection takes.
        if (cups.cupsWriteRequestData(http.get(), reinterpret_cast<const char*>(bytes.data()), bytes.size()) !=
            HTTP_STATUS_CONTINUE)
            return cancel(last_error(cups));
        if (cups.cupsFinishDocument(http.get(), name.c_str()) != IPP_STATUS_OK)
            return cancel(last_error(cups));
        return {};
    }
};

}  // namespace

std::unique_ptr<PrintQueues> make_print_queues()
{
    return std::make_unique<CupsPrintQueues>();
}

}  // namespace zelmar::platform
