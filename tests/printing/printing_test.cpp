/*
 * Checks the pure helpers of USB printing: reading a printer's length-prefixed device ID reply,
 * splitting it into fields, building a printer's key, label and JSON report, and the texts of
 * print errors. Most tests run a table of cases through one function, and SCOPED_TRACE names the
 * case that fails.
 */
#include "workstation/printing/printing.h"

#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "printing/document_bytes.h"

namespace zelmar::workstation::printing {
namespace {

TEST(DeviceIdText, ReadsTheLengthPrefixedReply)
{
    using namespace std::string_literals;
    struct Case {
        std::string reply;
        std::optional<std::string> want;
    };
    // The first two bytes are a big-endian length that counts themselves, so the text is that
    // length minus two: 0x000b is 11 and leaves the 9 bytes of MFG:Acme;, while 0x0007 leaves 5. A
    // length below 3, or a text that is blank after trimming, gives no ID. 0x0100 (256) is longer
    // than the reply, so the text is cut to the bytes present.
    const Case cases[] = {
        {""s, std::nullopt},
        {"\x00"s, std::nullopt},
        {"\x00\x00MFG:Acme;"s, std::nullopt},  // a length of 0
        {"\x00\x01MFG:Acme;"s, std::nullopt},  // a length of 1
        {"\x00\x02MFG:Acme;"s, std::nullopt},  // the length counts only itself
        {"\x00\x0bMFG:Acme;"s, "MFG:Acme;"},
        {"\x00\x07MFG:Acme;"s, "MFG:A"},  // cut to the length
        {"\x01\x00MFG:Acme;"s, "MFG:Acme;"},  // cut to the bytes there are
        {"\x00\x20 MFG:Acme;\x00garbage"s, "MFG:Acme;"},  // ends at NUL, trimmed
        {"\x00\x06\xff\xfe\x41\x42"s, "\xef\xbf\xbd\xef\xbf\xbd" "AB"},  // UTF-8 repaired
        {"\x00\x06 \t\n "s, std::nullopt},
    };
    for (const auto& [reply, want] : cases) {
        SCOPED_TRACE(::testing::PrintToString(reply));
        EXPECT_EQ(device_id_text(testing::document_bytes(reply)), want);
    }
}

TEST(DeviceIdFields, SplitsTrimsAndUpperCasesKeys)
{
    // Keys and values are trimmed and keys upper-cased. An entry with no colon or with an empty
    // key is dropped, and the value runs from the first colon, so DES keeps a:b. An empty value
    // stays, and a repeated key keeps its last value (sn:2 over SN:1).
    const auto fields = device_id_fields(" mfg : Acme ;MDL:P-200;no colon here;:empty key;CMD:;SN:1;sn:2;DES:a:b");
    const std::map<std::string, std::string> want{
        {"MFG", "Acme"}, {"MDL", "P-200"}, {"CMD", ""}, {"SN", "2"}, {"DES", "a:b"}};
    EXPECT_EQ(fields, want);
}

TEST(DeviceIdFields, ReadersTakeTheFirstKeyPresent)
{
    struct Case {
        std::string_view id;
        std::optional<std::string> manufacturer, model, serial;
    };
    // Each reader returns the first key present: MFG then MANUFACTURER, MDL then MODEL, SN then
    // SERN then SERIALNUMBER.
    const Case cases[] = {
        {"MFG:Acme;MANUFACTURER:Other;MDL:P;MODEL:Q;SN:1;SERN:2;SERIALNUMBER:3", "Acme", "P", "1"},
        {"MANUFACTURER:Other;MODEL:Q;SERN:2;SERIALNUMBER:3", "Other", "Q", "2"},
        {"SERIALNUMBER:3", std::nullopt, std::nullopt, "3"},
        {"MFG:;MANUFACTURER:Other", "", std::nullopt, std::nullopt},  // an empty value counts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(device_id_manufacturer(c.id), c.manufacturer);
        EXPECT_EQ(device_id_model(c.id), c.model);
        EXPECT_EQ(device_id_serial(c.id), c.serial);
    }
}

TEST(UsbPrinterKey, PrefersTheUsbSerialThenTheDeviceIdOne)
{
    struct Case {
        std::optional<std::string> serial, device_id;
        std::string_view want;
    };
    // The key is usb:, then vendor and product as four lower-case hex digits, then the serial.
    // That serial is the trimmed USB serial, or the device ID's SN if the USB serial is blank;
    // with neither, the key ends at the product.
    const Case cases[] = {
        {"AB1234567", std::nullopt, "usb:1a2b:3c4d:AB1234567"},
        {" AB12 ", "SN:XYZ;", "usb:1a2b:3c4d:AB12"},
        {"  ", "MFG:Acme;SN:XYZ;", "usb:1a2b:3c4d:XYZ"},
        {std::nullopt, "MFG:Acme;SN:XYZ;", "usb:1a2b:3c4d:XYZ"},
        {std::nullopt, "MFG:Acme;", "usb:1a2b:3c4d"},
        {std::nullopt, std::nullopt, "usb:1a2b:3c4d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(usb_printer_key(0x1A2B, 0x3C4D, c.serial, c.device_id), c.want);
    }
}

TEST(PrinterLabel, FromTheDeviceIdElseTheFieldsElseTheIds)
{
    struct Case {
        std::optional<std::string> device_id, manufacturer, product;
        std::string_view want;
    };
    // The model alone is the label when it starts, in any letter case, with the maker's first
    // word; otherwise it is maker, space, model. Without an MDL the manufacturer and product
    // fields are joined or the product is used alone. Failing both, the label is USB and the ids
    // as four-digit hex, so 0xcd shows as 00cd.
    const Case cases[] = {
        {"MFG:Acme Corp;MDL:P-200;", {}, {}, "Acme Corp P-200"},
        {"MFG:Acme Corp;MDL:ACME P-200;", {}, {}, "ACME P-200"},
        {"MFG:Acme;MDL:acmeJet 5;", {}, {}, "acmeJet 5"},
        {"MFG:  ;MDL:P-200;", {}, {}, " P-200"},  // a maker with no word: maker, space, model
        {"MDL:P-200;", {}, {}, "P-200"},
        {"MFG:Acme;", "Shop", "Box", "Shop Box"},
        {std::nullopt, std::nullopt, "Box", "Box"},
        {std::nullopt, "Shop", std::nullopt, "USB 1a2b:00cd"},
        {std::nullopt, std::nullopt, std::nullopt, "USB 1a2b:00cd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        UsbPrinter printer;
        printer.vendor_id = 0x1a2b;
        printer.product_id = 0xcd;
        printer.device_id = c.device_id;
        printer.manufacturer = c.manufacturer;
        printer.product = c.product;
        EXPECT_EQ(printer_label(printer), c.want);
    }
}

TEST(PrintersReportJson, MembersInNameOrderWithoutThePath)
{
    UsbPrinter full;
    full.key = "usb:1a2b:3c4d:AB1";
    full.path = "/dev/usb/lp0";
    full.identity = "/sys/devices/usb1/1-1/1-1:1.0 1:2";
    full.vendor_id = 0x1a2b;
    full.product_id = 0x3c4d;
    full.serial = "AB1";
    full.manufacturer = "Acme";
    full.product = "P-200";
    full.device_id = "MFG:Acme;MDL:P-200;";
    UsbPrinter bare;
    bare.key = "usb:0001:0002";
    bare.vendor_id = 1;
    bare.product_id = 2;

    // Absent values are null, the computed label is added, and the ids are decimal: 0x1a2b is 6699
    // and 0x3c4d is 15437.
    EXPECT_EQ(json::write(printers_report_json({full, bare})),
              R"([{"device_id":"MFG:Acme;MDL:P-200;","key":"usb:1a2b:3c4d:AB1","label":"Acme P-200",)"
              R"("manufacturer":"Acme","product":"P-200","product_id":15437,"serial":"AB1","vendor_id":6699},)"
              R"({"device_id":null,"key":"usb:0001:0002","label":"USB 0001:0002","manufacturer":null,)"
              R"("product":null,"product_id":2,"serial":null,"vendor_id":1}])");
    EXPECT_EQ(json::write(printers_report_json({})), "[]");
}

TEST(PrintError, DisplayTexts)
{
    EXPECT_EQ(PrintError::not_connected().text(), "printer not connected");
    // access_denied prefixes its detail with access denied:, while other shows its detail
    // unchanged.
    EXPECT_EQ(PrintError::access_denied("CreateFile error Permission denied").text(),
              "access denied: CreateFile error Permission denied");
    EXPECT_EQ(PrintError::other("the printer took no data").text(), "the printer took no data");
    EXPECT_EQ(PrintError::no_target().text(), "no printer and no queue to print to");
    EXPECT_EQ(print_target_name(PrintTarget::Usb), "Usb");
    EXPECT_EQ(print_target_name(PrintTarget::Queue), "Queue");
}

}  // namespace
}  // namespace zelmar::workstation::printing
