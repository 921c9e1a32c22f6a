// Raw jobs through a private cupsd to a loopback printer.

#include "platform/print_queues.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "printing/document_bytes.h"

#include "fakes/scoped_env.h"
#include "support/cups_server.h"
#include "workstation/printing/usb_printers.h"

namespace zelmar::workstation::printing {
namespace {

using testing::CupsServer;
using testing::PrinterSink;

using testing::document_bytes;

class PrintQueues : public ::testing::Test {
protected:
    PrinterSink printer;
    CupsServer cups;
    testing::ScopedEnv env;
    std::unique_ptr<platform::PrintQueues> queues = platform::make_print_queues();

    void SetUp() override
    {
        cups.add_raw_queue("Office", printer.device_uri());
        env.set("CUPS_SERVER", cups.server());
    }
};

TEST_F(PrintQueues, ARawJobArrivesByteForByte)
{
    // Every byte value, and more than one network write of them.
    std::string document;
    for (int i = 0; i < 300'000; ++i)
        document.push_back(static_cast<char>((i * 31 + i / 256) & 0xff));
    document += "\x1b%-12345X@PJL\r\n\f";

    auto printed = print_raw_to_queue(*queues, "Office", document_bytes(document));
    ASSERT_TRUE(printed) << printed.error().text() << "\n" << cups.log();
    auto jobs = printer.wait_for_jobs(1);
    ASSERT_TRUE(jobs) << cups.log();
    ASSERT_EQ(jobs->size(), 1u);
    EXPECT_EQ(jobs->front().size(), document.size());
    EXPECT_TRUE(jobs->front() == document);
}

TEST_F(PrintQueues, AMissingQueueABadNameAndAStoppedSchedulerFail)
{
    auto missing = print_raw_to_queue(*queues, "Nowhere", document_bytes("x"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "queue Nowhere: error No such file or directory");

    // A name that would reach another resource of the scheduler.
    auto crafted = print_raw_to_queue(*queues, "../classes/Office", document_bytes("x"));
    ASSERT_FALSE(crafted);
    EXPECT_EQ(crafted.error().text(), "queue ../classes/Office: error not a print queue name");

    cups.stop();
    auto down = print_raw_to_queue(*queues, "Office", document_bytes("x"));
    ASSERT_FALSE(down);
    // CUPS's own words for the refused connection.
    EXPECT_THAT(down.error().text(), ::testing::StartsWith("queue Office: error "));
    EXPECT_GT(down.error().text().size(), std::string_view("queue Office: error ").size());
    EXPECT_TRUE(printer.jobs().empty());
}

}  // namespace
}  // namespace zelmar::workstation::printing
