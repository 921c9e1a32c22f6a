#pragma once

// The USB printer class devices of this machine: what the kernel's USB
// printer driver shows of them, their IEEE 1284 device ID, and their device
// nodes, which take a document's bytes raw.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace zelmar::platform {

struct UsbPrinterDevice {
    // The device node that takes the output ("/dev/usb/lp0").
    std::filesystem::path node;
    // What stays the same for one printer on one port while it stays plugged
    // in: device node numbers are reused when one printer replaces another,
    // so this names the USB interface together with the bus and device
    // numbers, which a new plug-in changes.
    std::string identity;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    // The USB device's serial number string as the device gives it; none
    // when it gives none.
    std::optional<std::string> serial;

    bool operator==(const UsbPrinterDevice&) const = default;
};

class UsbPrinterDevices {
public:
    virtual ~UsbPrinterDevices() = default;

    // The printers present, in the order of their device numbers (lp0, lp1,
    // ..., lp10). Reads the kernel's device tree only and opens no device.
    // No printer class at all (the driver not loaded) is an empty list; a
    // device whose USB ids cannot be read is left out. Safe from any thread.
    virtual Result<std::vector<UsbPrinterDevice>> list() = 0;

    // The device ID text as the driver keeps it from the printer's last
    // answer, unchanged; none when the driver shows none (or an empty one).
    virtual std::optional<std::string> device_id_attribute(const UsbPrinterDevice& device) = 0;

    // Opens a device node for writing; the error is the errno value.
    virtual std::expected<UniqueFd, int> open(const std::filesystem::path& node) = 0;

    // Asks the printer behind an open node for its device ID: the reply as
    // the driver hands it, which starts with the length in two big-endian
    // bytes; `capacity` bytes long whatever the printer said. The error is
    // the errno value (a node that is not a printer: "Inappropriate ioctl").
    virtual std::expected<std::vector<std::uint8_t>, int> request_device_id(int fd, std::size_t capacity) = 0;
};

// The Linux form: the class "usbmisc" of `sys_root` (normally "/sys"), its
// devices named "lp" and a number, their ids from the parent USB device, and
// their nodes under `dev_root` (normally "/dev") as "usb/lpN". Tests give the
// roots of a tree of their own.
std::unique_ptr<UsbPrinterDevices> make_usb_printer_devices(std::filesystem::path sys_root = "/sys",
                                                            std::filesystem::path dev_root = "/dev");

}  // namespace zelmar::platform
