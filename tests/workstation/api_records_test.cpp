/*
 * Tests the readers of the service's JSON bodies, each turning a body into a record or into an
 * error with the reader's text. The cases show that unknown fields are ignored, a field given
 * twice, trailing text or a truncated body is refused, and null is taken only for optional fields.
 * A record may also come as an array of its fields in order. expect_reads runs one reader over a
 * table of bodies and expected outcomes.
 */
#include "workstation/api_records.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zelmar::workstation {
namespace {

// Whether each body reads, with the reader's text on a failure.
template <class Record>
void expect_reads(Result<Record> (*parse)(std::string_view), std::initializer_list<std::pair<std::string_view, bool>> cases)
{
    // On a mismatch the trace names the body and the message gives the reader's error text.
    for (auto [body, reads] : cases) {
        SCOPED_TRACE(body);
        auto got = parse(body);
        EXPECT_EQ(got.has_value(), reads) << (got ? std::string("read") : got.error().text);
    }
}

TEST(ServiceRecords, WorkstationSelfIgnoresExtrasAndNeedsIdAndScopes)
{
    // Fields come in any order; created_at is not part of the record and is dropped.
    auto full = parse_workstation_self(R"({"created_at":"2024-05-06","scopes":["card-reads"],"name":"Desk 1","id":"w1"})");
    ASSERT_TRUE(full) << full.error().text;
    EXPECT_EQ(*full, (WorkstationSelf{"w1", "Desk 1", {"card-reads"}}));

    auto unnamed = parse_workstation_self(R"({"id":"w1","name":null,"scopes":[]})");
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->name, std::nullopt);

    // The array form holds id, name and scopes in order; null fills the optional name, but no
    // field may be left out.
    expect_reads(parse_workstation_self, {
        {R"({"id":"w1","scopes":[]})", true},
        {R"( ["w1", null, ["a"]] )", true},
        {R"(["w1", ["a"]])", false},  // the array form needs every field
        {R"({"id":"w1"})", false},
        {R"({"id":"w1","scopes":[1]})", false},
        {R"({"id":null,"scopes":[]})", false},
        {R"({"name":"x","scopes":[]})", false},
        {R"({"id":"w1","scopes":[],"name":"a","name":"b"})", false},
        {R"({"id":"w1","scopes":[]} x)", false},
        {R"({"id":"w1","scopes":[])", false},
        {R"("w1")", false},
        {"null", false},
        {"", false},
        {"<html>Bad Gateway</html>", false},
    });
}

TEST(ServiceRecords, PairedNestsTheWorkstationAndRefusesATokenGivenTwice)
{
    // The nested workstation is read by the same rules as a standalone record.
    auto paired = parse_paired(R"({"token":"t-1","workstation":{"id":"w1","name":"Desk","scopes":["a","b"]}})");
    ASSERT_TRUE(paired) << paired.error().text;
    EXPECT_EQ(*paired, (Paired{"t-1", {"w1", "Desk", {"a", "b"}}}));

    // A duplicate is refused with the field's name in the error text.
    auto twice = parse_paired(R"({"token":"a","token":"b","workstation":{"id":"w","scopes":[]}})");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().text, "duplicate field `token`");
    // The nested workstation still needs its scopes, and it may not be null.
    expect_reads(parse_paired, {
        {R"({"token":"t","workstation":{"id":"w"}})", false},
        {R"({"workstation":{"id":"w","scopes":[]}})", false},
        {R"({"token":"t","workstation":null})", false},
    });
}

TEST(ServiceRecords, ChipReadOutTakesAnyReadAtButNeedsCardExpired)
{
    // read_at is any string, not checked as a time; card_expired must be present and a boolean.
    auto out = parse_chip_read_out(R"({"status":"already_read","read_at":"yesterday-ish","card_expired":true})");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (ChipReadOut{"already_read", "yesterday-ish", true}));
    expect_reads(parse_chip_read_out, {
        {R"({"status":"recorded","read_at":"x"})", false},
        {R"({"status":"recorded","read_at":"x","card_expired":"no"})", false},
        {R"({"status":"recorded","read_at":5,"card_expired":false})", false},
    });
}

TEST(ServiceRecords, PrintJobIdsAreStringsAndItsTargetsOptional)
{
    // The payload and the device key are kept as the given text.
    auto job = parse_print_job(R"({"id":"j1","payload":"JVBERg==","device_key":"usb:04b8:0202:X"})");
    ASSERT_TRUE(job);
    EXPECT_EQ(*job, (PrintJob{"j1", "JVBERg==", "usb:04b8:0202:X", std::nullopt}));
    // Without device_key or queue_name, both stay empty.
    auto nowhere = parse_print_job(R"({"id":"j2","payload":""})");
    ASSERT_TRUE(nowhere);
    EXPECT_FALSE(nowhere->device_key);
    EXPECT_FALSE(nowhere->queue_name);
    // The array form takes id, payload, device key and queue name in order; a fifth element is
    // refused.
    expect_reads(parse_print_job, {
        {R"({"id":7,"payload":""})", false},
        {R"({"id":"j","payload":"","queue_name":3})", false},
        {R"(["j","p",null,"Office"])", true},
        {R"(["j","p",null,"Office",1])", false},
    });
}

TEST(ServiceRecords, APushBatchFailsWholeOnOneBadMessageOrCount)
{
    constexpr std::string_view push = R"({"id":"n1","title":"T","body":"B","body_without_name":"b","path":"/p"})";
    // 4294967295 is the largest 32-bit unsigned value and is read exactly; fmt's doubled braces
    // stand for the body's own braces.
    auto batch = parse_desktop_push_batch(fmt::format(R"({{"messages":[{},{}],"unread":4294967295}})", push, push));
    ASSERT_TRUE(batch) << batch.error().text;
    EXPECT_EQ(batch->messages.size(), 2u);
    EXPECT_EQ(batch->messages[0], (DesktopPush{"n1", "T", "B", "b", "/p"}));
    EXPECT_EQ(batch->unread, 4294967295u);

    auto empty = parse_desktop_push_batch(R"({"messages":[],"unread":0})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->messages.empty());

    // Lacks body_without_name, so this message alone fails any batch or list that holds it.
    const std::string bad_push = R"({"id":"n2","title":"T","body":"B","path":"/p"})";
    const std::string bad_batch = fmt::format(R"({{"messages":[{},{}],"unread":1}})", push, bad_push);
    // unread must be a whole non-negative number written without fraction or exponent and no
    // larger than 4294967295, so each of these is refused, as is a batch without unread.
    const std::string unread_negative = R"({"messages":[],"unread":-1})";
    const std::string unread_large = R"({"messages":[],"unread":4294967296})";
    const std::string unread_fraction = R"({"messages":[],"unread":2.0})";
    const std::string unread_exponent = R"({"messages":[],"unread":1e2})";
    expect_reads(parse_desktop_push_batch, {
        {bad_batch, false},
        {unread_negative, false},
        {unread_large, false},
        {unread_fraction, false},
        {unread_exponent, false},
        {R"({"messages":[]})", false},
    });
    // A list is refused whole for one bad message, just like a batch.
    EXPECT_FALSE(parse_push_list(fmt::format("[{},{}]", push, bad_push)));
    EXPECT_EQ(parse_push_list(fmt::format("[{}]", push))->size(), 1u);
    EXPECT_TRUE(parse_desktop_push(push));
}

}  // namespace
}  // namespace zelmar::workstation
