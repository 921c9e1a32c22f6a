#pragma once

// The system's print queues, for documents sent raw: the bytes reach the
// queue's printer unchanged, with no filter or driver in between.

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zelmar::platform {

struct PrintQueueError {
    // The print system refused the user (not allowed to print there, or
    // asked for a login).
    bool access_denied = false;
    // The print system's own text for the failure (CUPS says "No such file
    // or directory" for a queue that does not exist).
    std::string cause;
};

class PrintQueues {
public:
    virtual ~PrintQueues() = default;

    // Sends `bytes` as one raw job named `document` to the queue, and returns
    // once the print system has taken the whole job. A job that fails after
    // it was made is cancelled, so a part of a document never prints. Blocks
    // the calling thread; safe from several threads at once.
    virtual std::expected<void, PrintQueueError> print_raw(std::string_view queue, std::string_view document,
                                                           std::span<const std::uint8_t> bytes) = 0;
};

// The CUPS form (defined in linux/print_queues_linux.cpp): the server that
// CUPS's own settings name (CUPS_SERVER, client.conf, the local scheduler).
std::unique_ptr<PrintQueues> make_print_queues();

}  // namespace zelmar::platform
