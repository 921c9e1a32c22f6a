/*
 * Reads IEEE 1284 device IDs, builds printer keys, labels and the service report from UsbPrinter
 * records, and sends one document out. Device-ID text from a raw reply or a driver attribute goes
 * through device_id_from_bytes. The parsed fields then give the key its serial and the label its
 * maker and model. print_document lists the USB printers afresh, writes to the one whose key
 * matches, and falls back to the queue, joining both errors when both fail.
 */
#include "workstation/printing/printing.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "workstation/printing/usb_printers.h"

namespace zelmar::workstation::printing {
namespace {

constexpr std::string_view log_target = "zelmar_desktop::workstation::printing";

// The text with the ASCII letters from `first` to `last` moved by `shift`.
std::string ascii_shifted(std::string_view text, char first, char last, int shift)
{
    std::string out(text);
    // Bytes of multi-byte UTF-8 characters lie outside any ASCII letter range whether char is
    // signed or not, so only ASCII letters change: upper-casing "éa" gives "éA".
    for (char& c : out) {
        if (c >= first && c <= last)
            c = static_cast<char>(c + shift);
    }
    return out;
}

std::string ascii_upper(std::string_view text)
{
    return ascii_shifted(text, 'a', 'z', 'A' - 'a');
}

std::string ascii_lower(std::string_view text)
{
    return ascii_shifted(text, 'A', 'Z', 'a' - 'A');
}

// The first value of `keys` that the device ID holds, empty values included.
std::optional<std::string> first_field(std::string_view device_id, std::initializer_list<std::string_view> keys)
{
    // The whole ID is parsed on each call; an empty value still counts, so "MFG:;MANUFACTURER:X"
    // gives "" and not "X".
    const auto fields = device_id_fields(device_id);
    for (auto key : keys) {
        if (auto found = fields.find(std::string(key)); found != fields.end())
            return found->second;
    }
    return std::nullopt;
}

// The first run of characters that are not white space.
std::string_view first_word(std::string_view text)
{
    std::size_t at = 0;
    std::size_t start = std::string_view::npos;
    // Steps by whole code points, testing each as one character; an invalid sequence counts as
    // part of a word: "  ACME Corp" gives "ACME".
    while (at < text.size()) {
        const auto step = text::next_code_point(text, at);
        const bool blank = step.valid && text::is_white_space(step.code_point);
        if (start == std::string_view::npos && !blank)
            start = at;
        else if (start != std::string_view::npos && blank)
            return text.substr(start, at - start);
        at += step.length;
    }
    return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

std::optional<std::string> device_id_from_bytes(std::string_view bytes)
{
    // Everything from the first NUL on is dropped before repair, so padding after the text never
    // reaches the result.
    if (auto nul = bytes.find('\0'); nul != std::string_view::npos)
        bytes = bytes.substr(0, nul);
    const std::string repaired = text::to_valid_utf8(bytes);
    const std::string_view trimmed = text::trim(repaired);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

nlohmann::json text_or_null(const std::optional<std::string>& text)
{
    // A missing value becomes JSON null rather than a left-out member, so every printer object has
    // all eight members.
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

std::string_view print_target_name(PrintTarget target)
{
    return target == PrintTarget::Usb ? "Usb" : "Queue";
}

std::string PrintError::text() const
{
    switch (m_kind) {
    case Kind::NotConnected: return "printer not connected";
    case Kind::AccessDenied: return fmt::format("access denied: {}", m_detail);
    case Kind::Other: return m_detail;
    case Kind::NoTarget: return "no printer and no queue to print to";
    }
    return m_detail;
}

std::optional<std::string> device_id_text(std::span<const std::uint8_t> reply)
{
    if (reply.size() < 2)
        return std::nullopt;
    // Big-endian and counting its own two bytes: {0x00, 0x07, 'M', 'F', 'G', ':', 'X'} gives 7, so
    // five text bytes; below 2 it cannot count itself.
    const std::size_t length = std::size_t{reply[0]} << 8 | reply[1];
    if (length < 2)
        return std::nullopt;
    // A length that claims more than arrived is cut to the reply: length 100 with a 10-byte reply
    // gives 8 text bytes.
    const std::size_t size = std::min(length - 2, reply.size() - 2);
    return device_id_from_bytes({reinterpret_cast<const char*>(reply.data()) + 2, size});
}

std::optional<std::string> device_id_from_attribute(std::string_view text)
{
    return device_id_from_bytes(text);
}

std::map<std::string, std::string> device_id_fields(std::string_view device_id)
{
    std::map<std::string, std::string> fields;
    std::size_t start = 0;
    // The <= also reads the piece after the last ';'; a trailing ';' leaves an empty piece,
    // skipped for want of a colon.
    while (start <= device_id.size()) {
        auto end = device_id.find(';', start);
        if (end == std::string_view::npos)
            end = device_id.size();
        const std::string_view piece = device_id.substr(start, end - start);
        start = end + 1;
        // Only the first colon splits, so "DES:a:b" gives the value "a:b".
        const auto colon = piece.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string key = ascii_upper(text::trim(piece.substr(0, colon)));
        if (key.empty())
            continue;
        fields[key] = std::string(text::trim(piece.substr(colon + 1)));
    }
    return fields;
}

std::optional<std::string> device_id_manufacturer(std::string_view device_id)
{
    return first_field(device_id, {"MFG", "MANUFACTURER"});
}

std::optional<std::string> device_id_model(std::string_view device_id)
{
    return first_field(device_id, {"MDL", "MODEL"});
}

std::optional<std::string> device_id_serial(std::string_view device_id)
{
    return first_field(device_id, {"SN", "SERN", "SERIALNUMBER"});
}

std::string usb_printer_key(std::uint16_t vendor_id, std::uint16_t product_id,
                            const std::optional<std::string>& serial, const std::optional<std::string>& device_id)
{
    std::optional<std::string> chosen;
    // A blank USB serial counts as none and falls through to the device ID, whose serial may
    // itself be empty: "SN:;" gives a key ending in ':'.
    if (serial && !text::trim(*serial).empty())
        chosen = std::string(text::trim(*serial));
    else if (device_id)
        chosen = device_id_serial(*device_id);
    if (chosen)
        return fmt::format("usb:{:04x}:{:04x}:{}", vendor_id, product_id, *chosen);
    return fmt::format("usb:{:04x}:{:04x}", vendor_id, product_id);
}

std::string printer_label(const UsbPrinter& printer)
{
    if (printer.device_id) {
        auto maker = device_id_manufacturer(*printer.device_id);
        auto model = device_id_model(*printer.device_id);
        if (model && maker) {
            // Maker "ACME Corp" and model "Acme Laser 5" give "Acme Laser 5", since "acme" starts
            // "acme laser 5"; model "Laser 5" gives "ACME Corp Laser 5".
            const std::string word = ascii_lower(first_word(*maker));
            if (!word.empty() && ascii_lower(*model).starts_with(word))
                return *model;
            return fmt::format("{} {}", *maker, *model);
        }
        if (model)
            return *model;
    }
    // A manufacturer without a product is not used; the label then falls to the USB numbers.
    if (printer.product && printer.manufacturer)
        return fmt::format("{} {}", *printer.manufacturer, *printer.product);
    if (printer.product)
        return *printer.product;
    return fmt::format("USB {:04x}:{:04x}", printer.vendor_id, printer.product_id);
}

std::vector<std::string> printer_identities(const std::vector<UsbPrinter>& printers)
{
    std::vector<std::string> out;
    out.reserve(printers.size());
    for (const auto& printer : printers)
        out.push_back(printer.identity);
    return out;
}

std::vector<std::string> printer_labels(const std::vector<UsbPrinter>& printers)
{
    std::vector<std::string> out;
    out.reserve(printers.size());
    for (const auto& printer : printers)
        out.push_back(printer_label(printer));
    return out;
}

nlohmann::json printers_report_json(const std::vector<UsbPrinter>& printers)
{
    auto devices = nlohmann::json::array();
    for (const auto& printer : printers) {
        // nlohmann::json keeps object members in name order, as the service
        // wants them.
        devices.push_back({
            {"device_id", text_or_null(printer.device_id)},
            {"key", printer.key},
            {"label", printer_label(printer)},
            {"manufacturer", text_or_null(printer.manufacturer)},
            {"product", text_or_null(printer.product)},
            {"product_id", printer.product_id},
            {"serial", text_or_null(printer.serial)},
            {"vendor_id", printer.vendor_id},
        });
    }
    return devices;
}

PrintResult<PrintTarget> print_document(const PrintOutputs& outputs, const std::optional<std::string>& device_key,
                                        const std::optional<std::string>& queue_name,
                                        std::span<const std::uint8_t> document)
{
    std::optional<std::string> queue;
    if (queue_name && !text::trim(*queue_name).empty())
        queue = std::string(text::trim(*queue_name));

    std::optional<PrintError> usb_failure;
    if (device_key) {
        // The printers are listed anew for each job, so a key seen before but now unplugged gives
        // NotConnected.
        auto printers = list_usb_printers(outputs.devices, true);
        if (!printers) {
            usb_failure = PrintError::other(printers.error().text);
        } else {
            auto found = std::ranges::find(*printers, *device_key, &UsbPrinter::key);
            if (found == printers->end()) {
                usb_failure = PrintError::not_connected();
            } else {
                auto written = write_usb_printer(outputs.devices, *found, document);
                if (written)
                    return PrintTarget::Usb;
                // The write's own error is kept for the result or the log.
                usb_failure = std::move(written).error();
            }
        }
        // With no queue to fall back on, the USB error is returned with its kind unchanged.
        if (!queue)
            return std::unexpected(std::move(*usb_failure));
        log::info(log_target, "direct USB print failed ({}); trying the queue", usb_failure->text());
    } else if (!queue) {
        return std::unexpected(PrintError::no_target());
    }

    // queue is set here: either the USB attempt failed with a queue named, or only a queue was
    // named.
    auto printed = print_raw_to_queue(outputs.queues, *queue, document);
    if (printed)
        return PrintTarget::Queue;
    // Both failing gives an Other error, so the USB error's kind is lost: "printer not connected;
    // queue: {queue error}".
    if (usb_failure)
        return std::unexpected(
            PrintError::other(fmt::format("{}; queue: {}", usb_failure->text(), printed.error().text())));
    return std::unexpected(std::move(printed).error());
}

}  // namespace zelmar::workstation::printing
