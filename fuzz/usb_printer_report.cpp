// A USB printer as the scan finds it, with the serial number it gives and the
// device ID its driver shows taken from the input (before and after the first
// line break; an empty one is none). Whatever the printer says, the service
// is told the very texts the program holds: above all the key, which the
// jobs for the printer name and are matched against.

#include <cerrno>
#include <string>

#include "base/json_record.h"
#include "base/json_writer.h"
#include "fuzz_check.h"
#include "platform/usb_printer_devices.h"
#include "workstation/printing/usb_printers.h"

using namespace zelmar;
using fuzz::require;

namespace {

class OnePrinter final : public platform::UsbPrinterDevices {
public:
    OnePrinter(std::string_view serial, std::string_view device_id)
    {
        m_device.node = "/dev/usb/lp0";
        m_device.identity = "1-1:1.0 1:2";
        m_device.vendor_id = 0x1a2b;
        m_device.product_id = 0x3c4d;
        if (!serial.empty())
            m_device.serial = std::string(serial);
        if (!device_id.empty())
            m_device_id = std::string(device_id);
    }

    Result<std::vector<platform::UsbPrinterDevice>> list() override
    {
        return std::vector<platform::UsbPrinterDevice>{m_device};
    }
    std::optional<std::string> device_id_attribute(const platform::UsbPrinterDevice&) override
    {
        return m_device_id;
    }
    std::expected<UniqueFd, int> open(const std::filesystem::path&) override { return std::unexpected(ENOENT); }
    std::expected<std::vector<std::uint8_t>, int> request_device_id(int, std::size_t) override
    {
        return std::unexpected(ENOTTY);
    }

private:
    platform::UsbPrinterDevice m_device;
    std::optional<std::string> m_device_id;
};

// The report's member, read back: the text, or empty for null.
std::string member(const nlohmann::json& report, const char* name)
{
    const auto& value = report.at(name);
    require(value.is_string() || value.is_null(), "report members are texts or null");
    return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto [serial, device_id] = fuzz::split_once(fuzz::as_text(data, size), '\n');
    OnePrinter devices(serial, device_id);
    for (bool detailed : {false, true}) {
        const auto printers = workstation::printing::list_usb_printers(devices, detailed);
        require(printers && printers->size() == 1, "the printer is listed");
        const auto& printer = printers->front();

        const auto told = json::parse_value(json::write(workstation::printing::printers_report_json(*printers)));
        require(told && told->is_array() && told->size() == 1, "the report reads back");
        const auto& report = told->front();
        require(member(report, "key") == printer.key, "the service is told the key jobs are matched against");
        require(member(report, "label") == workstation::printing::printer_label(printer),
                "the service is told the label the tray shows");
        require(member(report, "serial") == printer.serial.value_or(""), "the report's serial is the key's");
        require(member(report, "device_id") == printer.device_id.value_or(""),
                "the report's device ID is the one read");
    }
    return 0;
}
