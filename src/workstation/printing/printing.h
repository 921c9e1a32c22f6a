#pragma once

// Attestation printing: the printers found on USB, what the printing threads
// tell the workstation, and the dispatcher that sends one document to the
// printer or queue a job names. Documents go out raw: their bytes reach the
// printer unchanged.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelmar::platform {
class PrintQueues;
class UsbPrinterDevices;
}  // namespace zelmar::platform

namespace zelmar::workstation::printing {

// One USB printer found by the scan.
struct UsbPrinter {
    std::string key;  // see usb_printer_key
    // The device node that takes the output; never sent to the service.
    std::string path;
    // What the discovery compares between scans (the USB interface with the
    // bus and device numbers), since node numbers are reused when one printer
    // replaces another; never sent to the service.
    std::string identity;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::optional<std::string> serial;  // the USB serial number, made valid UTF-8
    // From the device ID, by the detailed scan only.
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::string> device_id;

    bool operator==(const UsbPrinter&) const = default;
};

// Where a job came out.
enum class PrintTarget { Usb, Queue };

// "Usb" or "Queue", as the log shows it.
std::string_view print_target_name(PrintTarget target);

// Why a job did not print, or a printer could not be opened.
class PrintError {
public:
    enum class Kind { NotConnected, AccessDenied, Other, NoTarget };

    static PrintError not_connected() { return PrintError(Kind::NotConnected, {}); }
    static PrintError access_denied(std::string text) { return PrintError(Kind::AccessDenied, std::move(text)); }
    static PrintError other(std::string text) { return PrintError(Kind::Other, std::move(text)); }
    static PrintError no_target() { return PrintError(Kind::NoTarget, {}); }

    Kind kind() const { return m_kind; }
    // "printer not connected", "access denied: {}", the text itself, or "no
    // printer and no queue to print to".
    std::string text() const;

    bool operator==(const PrintError&) const = default;

private:
    PrintError(Kind kind, std::string detail) : m_kind(kind), m_detail(std::move(detail)) {}

    Kind m_kind;
    std::string m_detail;
};

template <class T>
using PrintResult = std::expected<T, PrintError>;

// What the printing threads tell the workstation.
struct PrintEvent {
    // The labels of the printers now connected, in scan order.
    struct Printers {
        std::vector<std::string> labels;
        bool operator==(const Printers&) const = default;
    };
    // A job came out there.
    struct Printed {
        PrintTarget target;
        bool operator==(const Printed&) const = default;
    };
    // A job did not print; the error's text.
    struct Failed {
        std::string error;
        bool operator==(const Failed&) const = default;
    };

    std::variant<Printers, Printed, Failed> value;
    bool operator==(const PrintEvent&) const = default;
};

// --- The IEEE 1284 device ID

// The text of a device-ID reply: two big-endian length bytes that count
// themselves, then the text, which ends at the first NUL and is cut to the
// reply; UTF-8 repaired and trimmed; none when that leaves nothing.
std::optional<std::string> device_id_text(std::span<const std::uint8_t> reply);
// A device ID as the driver shows it already without its length: repaired,
// trimmed, none when empty.
std::optional<std::string> device_id_from_attribute(std::string_view text);

// The "KEY:value;" pieces of a device ID: keys trimmed and in ASCII upper
// case, values trimmed; a piece without ":" or with an empty key is skipped,
// an empty value counts, the last of a repeated key wins.
std::map<std::string, std::string> device_id_fields(std::string_view device_id);
// The first of "MFG", "MANUFACTURER" present.
std::optional<std::string> device_id_manufacturer(std::string_view device_id);
// The first of "MDL", "MODEL" present.
std::optional<std::string> device_id_model(std::string_view device_id);
// The first of "SN", "SERN", "SERIALNUMBER" present.
std::optional<std::string> device_id_serial(std::string_view device_id);

// --- Keys, labels, the report

// "usb:{vendor:04x}:{product:04x}:{serial}" with the USB serial trimmed when
// it is not empty, else the device ID's serial; without either
// "usb:{vendor:04x}:{product:04x}".
std::string usb_printer_key(std::uint16_t vendor_id, std::uint16_t product_id,
                            const std::optional<std::string>& serial, const std::optional<std::string>& device_id);

// What the tray and the pages show: from the device ID's maker and model
// (the model alone when it starts with the maker's first word), else from the
// manufacturer and product, else "USB {vendor:04x}:{product:04x}".
std::string printer_label(const UsbPrinter& printer);

std::vector<std::string> printer_identities(const std::vector<UsbPrinter>& printers);
std::vector<std::string> printer_labels(const std::vector<UsbPrinter>& printers);

// The printers as the service takes them, one object each in order:
// device_id, key, label, manufacturer, product, product_id, serial, vendor_id.
nlohmann::json printers_report_json(const std::vector<UsbPrinter>& printers);

// --- Output

// The two ways out of the program.
struct PrintOutputs {
    platform::UsbPrinterDevices& devices;
    platform::PrintQueues& queues;
};

// Prints one document: on the USB printer whose key is `device_key` (exactly)
// when there is one, else, or when that fails, on the queue `queue_name`
// (trimmed; blank is none). Both failing gives "{usb error}; queue: {queue
// error}"; neither named gives NoTarget.
PrintResult<PrintTarget> print_document(const PrintOutputs& outputs, const std::optional<std::string>& device_key,
                                        const std::optional<std::string>& queue_name,
                                        std::span<const std::uint8_t> document);

}  // namespace zelmar::workstation::printing
