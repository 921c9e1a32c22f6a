#include "platform/print_queues.h"

#include <cups/cups.h>

namespace zelmar::platform {
namespace {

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
PrintQueueError last_error()
{
    const ipp_status_t status = cupsLastError();
    const char* text = cupsLastErrorString();
    PrintQueueError error;
    error.access_denied = status == IPP_STATUS_ERROR_FORBIDDEN || status == IPP_STATUS_ERROR_NOT_AUTHENTICATED ||
                          status == IPP_STATUS_ERROR_NOT_AUTHORIZED;
    error.cause = text != nullptr && *text != '\0' ? text : ippErrorString(status);
    return error;
}

// The default password callback asks on the terminal, which would hold the
// print thread of a program started from one; a program has no one to ask.
const char* no_password(const char*, http_t*, const char*, const char*, void*)
{
    return nullptr;
}

struct HttpCloser {
    void operator()(http_t* http) const { httpClose(http); }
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

        // CUPS keeps its settings and last error per thread. Forgetting the
        // server makes each job read it anew, as "lp" does: a changed
        // CUPS_SERVER or client.conf holds from the next job on.
        cupsSetPasswordCB2(no_password, nullptr);
        cupsSetServer(nullptr);
        std::unique_ptr<http_t, HttpCloser> http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC,
                                                              cupsEncryption(), 1, connect_limit_ms, nullptr));
        if (!http)
            return std::unexpected(last_error());

        const int job = cupsCreateJob(http.get(), name.c_str(), title.c_str(), 0, nullptr);
        if (job == 0)
            return std::unexpected(last_error());
        auto cancel = [&](PrintQueueError error) {
            cupsCancelJob2(http.get(), name.c_str(), job, 0);
            return std::unexpected(std::move(error));
        };
        if (cupsStartDocument(http.get(), name.c_str(), job, title.c_str(), CUPS_FORMAT_RAW, 1) !=
            HTTP_STATUS_CONTINUE)
            return cancel(last_error());
        // One write with the whole document; CUPS sends it in as many pieces
        // as the connection takes.
        if (cupsWriteRequestData(http.get(), reinterpret_cast<const char*>(bytes.data()), bytes.size()) !=
            HTTP_STATUS_CONTINUE)
            return cancel(last_error());
        if (cupsFinishDocument(http.get(), name.c_str()) != IPP_STATUS_OK)
            return cancel(last_error());
        return {};
    }
};

}  // namespace

std::unique_ptr<PrintQueues> make_print_queues()
{
    return std::make_unique<CupsPrintQueues>();
}

}  // namespace zelmar::platform
