#include "workstation/printing/usb_printers.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "platform/print_queues.h"
#include "platform/usb_printer_devices.h"

namespace zelmar::workstation::printing {
namespace {

// The room the printer's device-ID answer gets.
constexpr std::size_t device_id_capacity = 4094;

// The most bytes one write to a printer offers.
constexpr std::size_t usb_write_size = 4096;

std::optional<std::string> read_device_id(platform::UsbPrinterDevices& devices,
                                          const platform::UsbPrinterDevice& device)
{
    if (auto shown = devices.device_id_attribute(device)) {
        if (auto id = device_id_from_attribute(*shown))
            return id;
    }
    // The driver showed none: ask the printer. A printer that cannot be
    // opened or does not answer is listed without an ID.
    auto fd = open_usb_printer(devices, device.node.string());
    if (!fd)
        return std::nullopt;
    auto reply = devices.request_device_id(fd->get(), device_id_capacity);
    if (!reply)
        return std::nullopt;
    return device_id_text(*reply);
}

}  // namespace

Result<std::vector<UsbPrinter>> list_usb_printers(platform::UsbPrinterDevices& devices, bool detailed)
{
    auto found = TRY(devices.list());
    std::vector<UsbPrinter> printers;
    printers.reserve(found.size());
    for (auto& device : found) {
        UsbPrinter printer;
        printer.path = device.node.string();
        printer.identity = std::move(device.identity);
        printer.vendor_id = device.vendor_id;
        printer.product_id = device.product_id;
        // The serial is the device's own bytes. Made valid UTF-8 here, once,
        // it is the same text in the key that jobs are matched against and in
        // the report that tells the service that key.
        if (device.serial)
            printer.serial = text::to_valid_utf8(*device.serial);
        if (detailed) {
            printer.device_id = read_device_id(devices, device);
            if (printer.device_id) {
                printer.manufacturer = device_id_manufacturer(*printer.device_id);
                printer.product = device_id_model(*printer.device_id);
            }
        }
        printer.key = usb_printer_key(printer.vendor_id, printer.product_id, printer.serial, printer.device_id);
        printers.push_back(std::move(printer));
    }
    return printers;
}

PrintResult<UniqueFd> open_usb_printer(platform::UsbPrinterDevices& devices, const std::string& path)
{
    auto fd = devices.open(path);
    if (fd)
        return std::move(*fd);
    const int code = fd.error();
    std::string text = fmt::format("CreateFile error {}", errno_text(code));
    // The printer driver lets one program at a time have the printer: EBUSY
    // is the other program holding it.
    if (code == EACCES || code == EPERM || code == EBUSY)
        return std::unexpected(PrintError::access_denied(std::move(text)));
    return std::unexpected(PrintError::other(std::move(text)));
}

PrintResult<void> write_usb_printer(platform::UsbPrinterDevices& devices, const UsbPrinter& printer,
                                    std::span<const std::uint8_t> document)
{
    auto fd = TRY(open_usb_printer(devices, printer.path));
    const std::string_view bytes(reinterpret_cast<const char*>(document.data()), document.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        auto written = write_some(fd.get(), bytes.substr(at, usb_write_size));
        if (!written)
            return std::unexpected(PrintError::other(fmt::format("WriteFile error {}", written.error().text)));
        if (*written == 0)
            return std::unexpected(PrintError::other("the printer took no data"));
        at += *written;
    }
    // The driver may hold the last bytes until the close, where a printer
    // pulled out shows.
    if (auto closed = fd.close(); !closed)
        return std::unexpected(PrintError::other(fmt::format("WriteFile error {}", closed.error().text)));
    return {};
}

PrintResult<void> print_raw_to_queue(platform::PrintQueues& queues, const std::string& queue,
                                     std::span<const std::uint8_t> document)
{
    auto printed = queues.print_raw(queue, "Zelmar attest", document);
    if (printed)
        return {};
    std::string text = fmt::format("queue {}: error {}", queue, printed.error().cause);
    if (printed.error().access_denied)
        return std::unexpected(PrintError::access_denied(std::move(text)));
    return std::unexpected(PrintError::other(std::move(text)));
}

}  // namespace zelmar::workstation::printing
