// What one print job of 1 MiB costs from the service's answer to the printer:
// the print-job loop's turn (the answer's JSON read, the payload decoded, the
// printers scanned, the document written to a USB printer's node in 4096-byte
// writes, the answer sent), against the floor of decoding the same payload
// and writing its bytes in one go.
//
// Usage: print_job_bench [folder]   (default: a fresh folder under $TMPDIR or
// /tmp, which holds a fake device tree whose printer node is a file)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/files.h"
#include "base/unique_fd.h"
#include "platform/print_queues.h"
#include "platform/usb_printer_devices.h"
#include "workstation/api_records.h"
#include "workstation/printing/worker.h"

namespace {

using namespace zelmar;
using namespace zelmar::workstation;
using namespace zelmar::workstation::printing;
using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int rounds = 30;
constexpr std::size_t document_size = std::size_t{1} << 20;

void write_text(const fs::path& file, std::string_view text)
{
    fs::create_directories(file.parent_path());
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    (void)write_all(fd.get(), text);
}

// One printer lp0 under `root`, as the kernel lays it out.
void lay_out_printer(const fs::path& root)
{
    const fs::path usb_device = root / "sys" / "devices" / "usb1" / "1-1";
    const fs::path interface = usb_device / "1-1:1.0";
    write_text(usb_device / "idVendor", "1a2b\n");
    write_text(usb_device / "idProduct", "3c4d\n");
    write_text(usb_device / "serial", "S1\n");
    write_text(usb_device / "busnum", "1\n");
    write_text(usb_device / "devnum", "2\n");
    write_text(interface / "ieee1284_id", "MFG:Acme;MDL:P-200;\n");
    const fs::path entry = root / "sys" / "class" / "usbmisc" / "lp0";
    fs::create_directories(entry);
    fs::create_directory_symlink(fs::relative(interface, entry), entry / "device");
    write_text(root / "dev" / "usb" / "lp0", "");
}

// The service's answer, read as the client reads it, handed to the loop once.
class OneJobSession final : public PrintingSession {
public:
    explicit OneJobSession(const std::string& body) : m_body(body) {}
    std::optional<std::string> token() override { return "token"; }
    ApiResult<void> report_printers(const std::string&, const nlohmann::json&) override { return {}; }
    ApiResult<std::optional<PrintJob>> next_print_job(const std::string&, std::chrono::seconds,
                                                      std::stop_token) override
    {
        auto job = parse_print_job(m_body);
        if (!job)
            return std::unexpected(ApiError::from_transport(job.error().text));
        return std::optional<PrintJob>(std::move(*job));
    }
    ApiResult<void> report_print_result(const std::string&, const std::string&,
                                        const std::optional<std::string>&) override
    {
        return {};
    }

private:
    const std::string& m_body;
};

class NoQueues final : public platform::PrintQueues {
public:
    std::expected<void, platform::PrintQueueError> print_raw(std::string_view, std::string_view,
                                                             std::span<const std::uint8_t>) override
    {
        return std::unexpected(platform::PrintQueueError{false, "none"});
    }
};

class NoWaits final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return SteadyClock::now(); }
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
    bool sleep_for(Duration, std::stop_token) override { return true; }
};

double median_ms(std::vector<double> values)
{
    std::ranges::sort(values);
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    const fs::path root = argc > 1 ? fs::path(argv[1])
                                   : fs::temp_directory_path() / fmt::format("print-job-bench-{}", ::getpid());
    fs::remove_all(root);
    lay_out_printer(root);

    std::mt19937 random(7);
    std::string document(document_size, '\0');
    for (char& c : document)
        c = static_cast<char>(random());
    const std::string payload = base64::encode(document);
    const std::string body = fmt::format(R"({{"id":"job","payload":"{}","device_key":"usb:1a2b:3c4d:S1"}})", payload);

    auto devices = platform::make_usb_printer_devices(root / "sys", root / "dev");
    NoQueues queues;
    NoWaits clock;
    const fs::path node = root / "dev" / "usb" / "lp0";

    std::vector<double> loop_ms, floor_ms;
    for (int round = 0; round < rounds; ++round) {
        {
            OneJobSession session(body);
            int printed = 0;
            // A fresh loop a round, so the job is never one it has seen.
            PrintJobLoop loop(session, {*devices, queues}, clock, [&](const PrintEvent& event) {
                printed += std::holds_alternative<PrintEvent::Printed>(event.value);
            });
            const auto start = SteadyClock::now();
            loop.turn({});
            loop_ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
            if (printed != 1 || fs::file_size(node) != document_size) {
                std::fprintf(stderr, "the job did not print\n");
                return 1;
            }
        }
        {
            const auto start = SteadyClock::now();
            auto decoded = base64::decode(payload);
            UniqueFd fd(::open(node.c_str(), O_WRONLY | O_CLOEXEC));
            (void)write_all(fd.get(), {reinterpret_cast<const char*>(decoded->data()), decoded->size()});
            fd.reset();
            floor_ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
        }
    }
    fs::remove_all(root);

    const double loop = median_ms(loop_ms);
    const double floor = median_ms(floor_ms);
    std::printf("1 MiB print job, median of %d: loop turn %.2f ms, decode and write alone %.2f ms, ratio %.2f\n",
                rounds, loop, floor, loop / floor);
    return 0;
}
