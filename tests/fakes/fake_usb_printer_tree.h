#pragma once

// A sysfs and /dev tree of USB printers in a temporary folder, laid out as the
// kernel lays out its own: the class entry "class/usbmisc/lpN" whose "device"
// link names the USB interface, the USB device above it with its ids and
// numbers, and a device node "dev/usb/lpN" that is a regular file collecting
// what is written to it. Hand sys() and dev() to make_usb_printer_devices.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "fakes/temp_folder.h"

namespace zelmar::testing {

struct FakeUsbPrinter {
    int number = 0;  // lpN
    std::string port = "1-1";  // the USB port path: the device "1-1", its interface "1-1:1.0"
    std::string vendor = "1a2b";  // idVendor as the file holds it
    std::string product = "3c4d";
    std::optional<std::string> serial;
    std::optional<std::string> ieee1284_id;  // the driver's attribute; none: not there
    int bus = 1;
    int device = 2;
};

class FakeUsbPrinterTree {
public:
    std::filesystem::path sys() const { return m_root / "sys"; }
    std::filesystem::path dev() const { return m_root / "dev"; }
    std::filesystem::path node(int number) const { return dev() / "usb" / fmt::format("lp{}", number); }

    // Plugs a printer in (again: replaces the one of that number).
    void add(const FakeUsbPrinter& printer)
    {
        namespace fs = std::filesystem;
        const fs::path usb_device = sys() / "devices" / "pci0000:00" / "usb1" / printer.port;
        const fs::path interface = usb_device / (printer.port + ":1.0");
        fs::remove_all(usb_device);
        write_file(usb_device / "idVendor", printer.vendor + "\n");
        write_file(usb_device / "idProduct", printer.product + "\n");
        write_file(usb_device / "busnum", fmt::format("{}\n", printer.bus));
        write_file(usb_device / "devnum", fmt::format("{}\n", printer.device));
        if (printer.serial)
            write_file(usb_device / "serial", *printer.serial + "\n");
        fs::create_directories(interface);
        if (printer.ieee1284_id)
            write_file(interface / "ieee1284_id", *printer.ieee1284_id + "\n");

        const fs::path entry = sys() / "class" / "usbmisc" / fmt::format("lp{}", printer.number);
        fs::remove_all(entry);
        fs::create_directories(entry);
        fs::create_directory_symlink(fs::relative(interface, entry), entry / "device");
        write_file(node(printer.number), "");
    }

    // Unplugs printer lpN: its class entry goes, its node with it.
    void remove(int number)
    {
        std::filesystem::remove_all(sys() / "class" / "usbmisc" / fmt::format("lp{}", number));
        std::filesystem::remove(node(number));
    }

    // What the printer has received. Each open of the node writes from its
    // start, as the file it is stands in for a device.
    std::string printed(int number) const { return read_file(node(number)); }
    // The same, and empties the node for the next job.
    std::string take_printed(int number) const
    {
        auto bytes = printed(number);
        write_file(node(number), "");
        return bytes;
    }

private:
    TempFolder m_folder;
    std::filesystem::path m_root = m_folder.path();
};

}  // namespace zelmar::testing
