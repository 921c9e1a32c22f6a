#pragma once

// The USB printers of this machine as the printing threads see them: the
// scan, the opening of a printer, the raw output to it and to a print queue.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "workstation/printing/printing.h"

namespace zelmar::workstation::printing {

// The printers present, in device order. The quick form (`detailed` false)
// opens no device, so its printers carry no device ID; the detailed form
// reads each printer's device ID (from the driver, else by asking the
// printer) and derives the manufacturer, the product and a key that may use
// the ID's serial. A printer whose ID cannot be had is still listed, without
// it. The error is the scan's own text.
Result<std::vector<UsbPrinter>> list_usb_printers(platform::UsbPrinterDevices& devices, bool detailed);

// Opens a printer's device node for writing: "CreateFile error {cause}",
// as AccessDenied when the system refuses the user or the printer is held by
// another program, as Other otherwise.
PrintResult<UniqueFd> open_usb_printer(platform::UsbPrinterDevices& devices, const std::string& path);

// Writes the whole document to the printer in writes of at most 4096 bytes;
// a write that takes part of its bytes is followed by one with the rest.
// Fails with "the printer took no data" for a write that takes nothing and
// "WriteFile error {cause}" for one that fails.
PrintResult<void> write_usb_printer(platform::UsbPrinterDevices& devices, const UsbPrinter& printer,
                                    std::span<const std::uint8_t> document);

// One raw job "Zelmar attest" to the queue: "queue {name}: error {cause}",
// AccessDenied when the print system refuses the user.
PrintResult<void> print_raw_to_queue(platform::PrintQueues& queues, const std::string& queue,
                                     std::span<const std::uint8_t> document);

}  // namespace zelmar::workstation::printing
