/*
 * Runs printer listing, opening, writing and job routing against a fake tree of system and device
 * nodes and fake print queues. The fixture puts a platform device layer over the tree and a
 * PrintOutputs that pairs those devices with the queues. Tests add or remove nodes through the
 * tree and read back the bytes each node received. A separate device class that refuses every open
 * checks how open errors are sorted, with no tree at all.
 */
#include "workstation/printing/usb_printers.h"

#include <filesystem>

#include <cerrno>

#include <gtest/gtest.h>

#include "printing/document_bytes.h"

#include "fakes/fake_print_queues.h"
#include "fakes/fake_usb_printer_tree.h"
#include "platform/usb_printer_devices.h"

namespace zelmar::workstation::printing {
namespace {

using testing::FakePrintQueues;
using testing::FakeUsbPrinter;
using testing::FakeUsbPrinterTree;

using testing::document_bytes;

class UsbPrinters : public ::testing::Test {
protected:
    FakeUsbPrinterTree tree;
    // Built from the tree's directories, so it must be declared after tree; members are
    // initialised in declaration order.
    std::unique_ptr<platform::UsbPrinterDevices> devices = platform::make_usb_printer_devices(tree.sys(), tree.dev());
    FakePrintQueues queues;
    // Holds devices and queues, so it must be declared after both.
    PrintOutputs outputs{*devices, queues};
};

TEST_F(UsbPrinters, NoPrinterClassIsAnEmptyList)
{
    auto printers = list_usb_printers(*devices, true);
    ASSERT_TRUE(printers) << printers.error().text;
    EXPECT_TRUE(printers->empty());
}

TEST_F(UsbPrinters, QuickScanReadsIdsAndSerialsInDeviceOrder)
{
    // Node 10 is added first yet listed second, because the list follows node number. Fields left
    // out take the fake's defaults, which the assertions show as vendor 1a2b and product 3c4d.
    tree.add({.number = 10, .port = "1-3", .vendor = "04B8", .product = "0202", .bus = 1, .device = 9});
    tree.add({.number = 2, .port = "1-1", .serial = "AB1234567", .ieee1284_id = "MFG:Acme;MDL:P-200;SN:XYZ;"});
    tree.add({.number = 3, .port = "1-2", .vendor = "A2B"});  // not four digits: not a printer here

    auto printers = list_usb_printers(*devices, false);
    ASSERT_TRUE(printers) << printers.error().text;
    ASSERT_EQ(printers->size(), 2u);

    const auto& first = (*printers)[0];
    EXPECT_EQ(first.path, tree.node(2).string());
    EXPECT_EQ(first.vendor_id, 0x1a2b);
    EXPECT_EQ(first.product_id, 0x3c4d);
    EXPECT_EQ(first.serial, "AB1234567");
    // The USB serial wins over the SN inside the device ID.
    EXPECT_EQ(first.key, "usb:1a2b:3c4d:AB1234567");
    EXPECT_EQ(first.device_id, std::nullopt);  // the quick scan reads no ID
    EXPECT_EQ(first.manufacturer, std::nullopt);

    const auto& second = (*printers)[1];
    EXPECT_EQ(second.path, tree.node(10).string());
    // Upper-case hex from the tree becomes lower case in the key.
    EXPECT_EQ(second.key, "usb:04b8:0202");
    EXPECT_EQ(second.serial, std::nullopt);
    EXPECT_NE(first.identity, second.identity);
    EXPECT_EQ(printer_label(second), "USB 04b8:0202");
}

TEST_F(UsbPrinters, DetailedScanTakesTheDriversDeviceId)
{
    // With details on, the driver's device ID is read. Its SN makes the key because this node has
    // no USB serial, and its MFG and MDL fill manufacturer and product.
    tree.add({.number = 0, .ieee1284_id = "MFG:Acme Corp;MDL:P-200;SN:XYZ;"});
    tree.add({.number = 1, .port = "1-2", .ieee1284_id = ""});  // the driver has none; the node is no printer

    auto printers = list_usb_printers(*devices, true);
    ASSERT_TRUE(printers) << printers.error().text;
    ASSERT_EQ(printers->size(), 2u);
    EXPECT_EQ((*printers)[0].device_id, "MFG:Acme Corp;MDL:P-200;SN:XYZ;");
    EXPECT_EQ((*printers)[0].manufacturer, "Acme Corp");
    EXPECT_EQ((*printers)[0].product, "P-200");
    EXPECT_EQ((*printers)[0].key, "usb:1a2b:3c4d:XYZ");
    EXPECT_EQ(printer_label((*printers)[0]), "Acme Corp P-200");
    // An empty driver ID still leaves the node listed, with no device ID and a key without a
    // serial.
    EXPECT_EQ((*printers)[1].device_id, std::nullopt);
    EXPECT_EQ((*printers)[1].key, "usb:1a2b:3c4d");
}

TEST_F(UsbPrinters, AReplacedPrinterOnTheSameNodeHasAnotherIdentity)
{
    // The same node and serial come back with another device value, as when a printer is swapped
    // on one port.
    tree.add({.number = 0, .device = 2});
    auto before = list_usb_printers(*devices, false);
    tree.add({.number = 0, .device = 7});
    auto after = list_usb_printers(*devices, false);
    ASSERT_TRUE(before && after);
    EXPECT_EQ((*before)[0].path, (*after)[0].path);
    EXPECT_EQ((*before)[0].key, (*after)[0].key);
    // Path and key cannot tell the two apart, so only the identities show that the printer
    // changed.
    EXPECT_NE(printer_identities(*before), printer_identities(*after));
}

TEST_F(UsbPrinters, WritesTheWholeDocumentInPieces)
{
    tree.add({.number = 0, .serial = "S1"});
    // The size runs 17 bytes past three 4096-byte blocks. The i*7 byte pattern makes a lost,
    // doubled or reordered piece fail the comparison.
    std::string document(3 * 4096 + 17, '\0');
    for (std::size_t i = 0; i < document.size(); ++i)
        document[i] = static_cast<char>(i * 7);
    // A key that matches a connected printer prints over USB, and the queues stay untouched.
    auto printed = print_document(outputs, "usb:1a2b:3c4d:S1", std::nullopt, document_bytes(document));
    ASSERT_TRUE(printed) << printed.error().text();
    EXPECT_EQ(*printed, PrintTarget::Usb);
    EXPECT_EQ(tree.printed(0), document);
    EXPECT_TRUE(queues.jobs().empty());
}

TEST_F(UsbPrinters, OpenAndWriteFailuresCarryTheSystemsCause)
{
    tree.add({.number = 0, .serial = "S1"});
    // Taken from a scan, so its path points at a real node.
    UsbPrinter printer = list_usb_printers(*devices, false)->at(0);

    // Unplugged between the scan and the job.
    tree.remove(0);
    auto gone = write_usb_printer(*devices, printer, document_bytes("x"));
    ASSERT_FALSE(gone);
    // ENOENT is not sorted as a refusal, so the error is other, with the CreateFile prefix and the
    // system's text.
    EXPECT_EQ(gone.error(), PrintError::other("CreateFile error No such file or directory"));

    // A device that fails every write, as a printer pulled out mid-job does.
    printer.path = "/dev/full";
    auto failed = write_usb_printer(*devices, printer, document_bytes("x"));
    ASSERT_FALSE(failed);
    // Writes to /dev/full fail with ENOSPC, and the text carries the WriteFile prefix.
    EXPECT_EQ(failed.error(), PrintError::other("WriteFile error No space left on device"));
}

// Devices whose nodes refuse to open with one errno value.
class RefusingDevices final : public platform::UsbPrinterDevices {
public:
    // The errno that open returns; the test sets it before each call.
    int code = 0;
    // Only open matters here: listing returns nothing and the ID request fails with ENOTTY.
    Result<std::vector<platform::UsbPrinterDevice>> list() override { return {}; }
    std::optional<std::string> device_id_attribute(const platform::UsbPrinterDevice&) override { return {}; }
    std::expected<UniqueFd, int> open(const std::filesystem::path&) override { return std::unexpected(code); }
    std::expected<std::vector<std::uint8_t>, int> request_device_id(int, std::size_t) override
    {
        return std::unexpected(ENOTTY);
    }
};

TEST(OpenUsbPrinter, RefusalsAndABusyPrinterAreAccessDenied)
{
    struct Case {
        int code;
        std::string want;
    };
    // EACCES, EPERM and EBUSY are sorted as access denied, and other errnos such as ENODEV and
    // ENOENT keep the plain CreateFile text.
    const Case cases[] = {
        {EACCES, "access denied: CreateFile error Permission denied"},
        {EPERM, "access denied: CreateFile error Operation not permitted"},
        {EBUSY, "access denied: CreateFile error Device or resource busy"},
        {ENODEV, "CreateFile error No such device"},
        {ENOENT, "CreateFile error No such file or directory"},
    };
    RefusingDevices devices;
    for (const auto& [code, want] : cases) {
        SCOPED_TRACE(want);
        devices.code = code;
        auto opened = open_usb_printer(devices, "/dev/usb/lp0");
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().text(), want);
    }
}

TEST_F(UsbPrinters, PrintDocumentChoosesUsbThenTheQueue)
{
    tree.add({.number = 0, .serial = "S1"});
    struct Case {
        std::string_view name;
        std::optional<std::string> key, queue;
        std::vector<platform::PrintQueueError> queue_failures;
        std::string want;  // "Usb", "Queue" or the error text
        std::string usb_bytes, queue_bytes;
    };
    // Keys are matched exactly, so an upper-case key finds no printer. A queue name is trimmed and
    // a blank one counts as none. If USB fails and a queue is given, the queue is tried, and when
    // both fail their errors are joined with ; queue: between them. usb_bytes and queue_bytes show
    // where doc ended up.
    const Case cases[] = {
        {"key of a connected printer", "usb:1a2b:3c4d:S1", "Office", {}, "Usb", "doc", ""},
        {"key in another case", "USB:1A2B:3C4D:S1", std::nullopt, {}, "printer not connected", "", ""},
        {"unknown key, no queue", "usb:ffff:0001", std::nullopt, {}, "printer not connected", "", ""},
        {"unknown key, queue with blanks", "usb:ffff:0001", "  Office  ", {}, "Queue", "", "doc"},
        {"queue only", std::nullopt, "Office", {}, "Queue", "", "doc"},
        {"neither", std::nullopt, std::nullopt, {}, "no printer and no queue to print to", "", ""},
        {"blank queue", std::nullopt, " \t ", {}, "no printer and no queue to print to", "", ""},
        {"missing queue", std::nullopt, "Nowhere", {}, "queue Nowhere: error No such file or directory",
         "", ""},
        {"refused queue", std::nullopt, "Office", {{true, "Forbidden"}}, "access denied: queue Office: error Forbidden",
         "", ""},
        {"both fail", "usb:ffff:0001", "Nowhere", {},
         "printer not connected; queue: queue Nowhere: error No such file or directory", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tree.add({.number = 0, .serial = "S1"});  // empties the node
        // A fresh set of queues per case, so scripted failures and jobs do not carry into the next
        // case.
        FakePrintQueues fresh;
        // The scripted failure in the refused case turns the queue's error into access denied.
        fresh.failures.assign(c.queue_failures.begin(), c.queue_failures.end());
        auto printed = print_document({*devices, fresh}, c.key, c.queue, document_bytes("doc"));
        EXPECT_EQ(printed ? std::string(print_target_name(*printed)) : printed.error().text(), c.want);
        EXPECT_EQ(tree.printed(0), c.usb_bytes);
        auto jobs = fresh.jobs();
        EXPECT_EQ(jobs.empty() ? "" : jobs[0].bytes, c.queue_bytes);
        if (!jobs.empty()) {
            EXPECT_EQ(jobs[0].queue, "Office");
            // A queued job carries a fixed document title, whatever its content.
            EXPECT_EQ(jobs[0].document, "Zelmar attest");
        }
    }
}

TEST_F(UsbPrinters, AFailedUsbWriteFallsBackToTheQueue)
{
    // The printer's node is a device that fails its writes.
    tree.add({.number = 0, .serial = "S1"});
    // The node becomes a link to /dev/full, so opening succeeds but every write fails.
    std::filesystem::remove(tree.node(0));
    std::filesystem::create_symlink("/dev/full", tree.node(0));

    // A failed USB write is not final: with a queue given, the job falls back to that queue.
    auto printed = print_document(outputs, "usb:1a2b:3c4d:S1", "Office", document_bytes("doc"));
    ASSERT_TRUE(printed) << printed.error().text();
    EXPECT_EQ(*printed, PrintTarget::Queue);
    ASSERT_EQ(queues.jobs().size(), 1u);

    // With no queues left the lookup of Office fails too, and both causes are joined in the error.
    queues.queues.clear();
    auto both = print_document(outputs, "usb:1a2b:3c4d:S1", "Office", document_bytes("doc"));
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().text(),
              "WriteFile error No space left on device; queue: queue Office: error No such file or directory");
}

}  // namespace
}  // namespace zelmar::workstation::printing
