#pragma once

// The records that the service's answers are read into. Each reader takes a
// whole answer body: exactly one JSON value, an object (members in any order,
// unknown ones skipped, a member given twice fails) or an array of the fields
// in declared order. The program only reads these records, it never writes
// them. A reader's error text never leaves the program: the requests keep
// only the fact that the body did not read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelmar::json {
class Reader;
}

namespace zelmar::workstation {

// The workstation as the service knows it.
struct WorkstationSelf {
    std::string id;
    std::optional<std::string> name;
    // Its rights at the service; read, not otherwise used.
    std::vector<std::string> scopes;

    bool operator==(const WorkstationSelf&) const = default;
};

// The answer to a pairing: the workstation token and the new workstation.
struct Paired {
    std::string token;
    WorkstationSelf workstation;

    bool operator==(const Paired&) const = default;
};

// The service's verdict on a posted card read.
struct ChipReadOut {
    // "already_read": the card was read today already; any other value: recorded.
    std::string status;
    // As the service writes it; nothing parses it.
    std::string read_at;
    bool card_expired = false;

    bool operator==(const ChipReadOut&) const = default;
};

// One job of the print-job long poll.
struct PrintJob {
    std::string id;
    // The document, base64 (standard alphabet, padded).
    std::string payload;
    // The USB printer to use ("usb:…").
    std::optional<std::string> device_key;
    // The print queue to use, directly or as a fall-back.
    std::optional<std::string> queue_name;

    bool operator==(const PrintJob&) const = default;
};

// One notification of the notification long poll.
struct DesktopPush {
    std::string id;
    std::string title;
    std::string body;
    std::string body_without_name;
    // The site path opened when the toast is clicked.
    std::string path;

    bool operator==(const DesktopPush&) const = default;
};

// The answer of the notification long poll.
struct DesktopPushBatch {
    std::vector<DesktopPush> messages;
    std::uint32_t unread = 0;

    bool operator==(const DesktopPushBatch&) const = default;
};

// The strict record reader's hooks (base/json_record.h).
Status read_value(json::Reader& reader, WorkstationSelf& out);
Status read_value(json::Reader& reader, Paired& out);
Status read_value(json::Reader& reader, ChipReadOut& out);
Status read_value(json::Reader& reader, PrintJob& out);
Status read_value(json::Reader& reader, DesktopPush& out);
Status read_value(json::Reader& reader, DesktopPushBatch& out);

// One reader a record, each over a whole body.
Result<WorkstationSelf> parse_workstation_self(std::string_view body);
Result<Paired> parse_paired(std::string_view body);
Result<ChipReadOut> parse_chip_read_out(std::string_view body);
Result<PrintJob> parse_print_job(std::string_view body);
Result<DesktopPush> parse_desktop_push(std::string_view body);
// A list of notifications: one element that does not read fails the whole.
Result<std::vector<DesktopPush>> parse_push_list(std::string_view body);
Result<DesktopPushBatch> parse_desktop_push_batch(std::string_view body);

}  // namespace zelmar::workstation
