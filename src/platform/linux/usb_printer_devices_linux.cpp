#include "platform/usb_printer_devices.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"

namespace zelmar::platform {
namespace {

namespace fs = std::filesystem;

// The USB printer driver's request for the device ID; the driver has no
// header of its own for user space, only this number.
unsigned long device_id_request(std::size_t capacity)
{
    return _IOC(_IOC_READ, 'P', 1, capacity);
}

// The number of a class entry named "lp" and digits, or none.
std::optional<unsigned> printer_number(const std::string& name)
{
    if (!name.starts_with("lp") || name.size() == 2)
        return std::nullopt;
    unsigned number = 0;
    const char* begin = name.data() + 2;
    const char* end = name.data() + name.size();
    auto [at, error] = std::from_chars(begin, end, number);
    if (error != std::errc() || at != end)
        return std::nullopt;
    return number;
}

// A sysfs attribute without the line end the kernel adds; none when it
// cannot be read.
std::optional<std::string> attribute(const fs::path& file)
{
    auto text = read_whole_file(file);
    if (!text)
        return std::nullopt;
    if (text->ends_with('\n'))
        text->pop_back();
    return std::move(*text);
}

// "idVendor" and "idProduct" hold four hexadecimal digits.
std::optional<std::uint16_t> usb_id(const fs::path& file)
{
    auto text = attribute(file);
    if (!text || text->size() != 4)
        return std::nullopt;
    unsigned value = 0;
    for (char c : *text) {
        const int digit = text::hex_digit_value(c);
        if (digit < 0)
            return std::nullopt;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return static_cast<std::uint16_t>(value);
}

class SysfsUsbPrinterDevices final : public UsbPrinterDevices {
public:
    SysfsUsbPrinterDevices(fs::path sys_root, fs::path dev_root)
        : m_class(std::move(sys_root) / "class" / "usbmisc"), m_dev_root(std::move(dev_root))
    {
    }

    Result<std::vector<UsbPrinterDevice>> list() override
    {
        std::vector<std::pair<unsigned, std::string>> names;
        std::error_code error;
        fs::directory_iterator entries(m_class, error);
        if (error == std::errc::no_such_file_or_directory)
            return std::vector<UsbPrinterDevice>{};
        for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
            auto name = entries->path().filename().string();
            if (auto number = printer_number(name))
                names.emplace_back(*number, std::move(name));
        }
        if (error)
            return fail(fmt::format("cannot list {}: {}", m_class.string(), errno_text(error.value())));
        std::ranges::sort(names);

        std::vector<UsbPrinterDevice> devices;
        for (const auto& [number, name] : names) {
            if (auto device = read_device(name))
                devices.push_back(std::move(*device));
        }
        return devices;
    }

    std::optional<std::string> device_id_attribute(const UsbPrinterDevice& device) override
    {
        // The driver shows the ID on the USB interface, which the class
        // entry's "device" link names.
        auto id = attribute(m_class / device.node.filename() / "device" / "ieee1284_id");
        if (!id || id->empty())
            return std::nullopt;
        return id;
    }

    std::expected<UniqueFd, int> open(const fs::path& node) override
    {
        UniqueFd fd(::open(node.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
        if (!fd)
            return std::unexpected(errno);
        return fd;
    }

    std::expected<std::vector<std::uint8_t>, int> request_device_id(int fd, std::size_t capacity) override
    {
        std::vector<std::uint8_t> reply(capacity, 0);
        if (::ioctl(fd, device_id_request(capacity), reply.data()) < 0)
            return std::unexpected(errno);
        return reply;
    }

private:
    // One class entry: the USB interface it hangs on ("device"), and the USB
    // device above that interface, which holds the ids and the numbers.
    std::optional<UsbPrinterDevice> read_device(const std::string& name) const
    {
        std::error_code error;
        const fs::path interface = fs::canonical(m_class / name / "device", error);
        if (error)
            return std::nullopt;
        const fs::path usb_device = interface.parent_path();
        auto vendor = usb_id(usb_device / "idVendor");
        auto product = usb_id(usb_device / "idProduct");
        if (!vendor || !product)
            return std::nullopt;
        auto bus = attribute(usb_device / "busnum");
        auto number = attribute(usb_device / "devnum");

        UsbPrinterDevice device;
        device.node = m_dev_root / "usb" / name;
        device.identity = fmt::format("{} {}:{}", interface.string(), bus.value_or("?"), number.value_or("?"));
        device.vendor_id = *vendor;
        device.product_id = *product;
        if (auto serial = attribute(usb_device / "serial"); serial && !serial->empty())
            device.serial = std::move(serial);
        return device;
    }

    fs::path m_class;
    fs::path m_dev_root;
};

}  // namespace

std::unique_ptr<UsbPrinterDevices> make_usb_printer_devices(fs::path sys_root, fs::path dev_root)
{
    return std::make_unique<SysfsUsbPrinterDevices>(std::move(sys_root), std::move(dev_root));
}

}  // namespace zelmar::platform
