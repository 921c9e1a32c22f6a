/*
 * Tests parse_tlv, which turns a byte buffer into a TlvMap of tag to value, and tlv_text, which
 * reads one tag as trimmed UTF-8. Table cases fix what counts as padding, how the length bytes are
 * read and which inputs give nullopt. A prefix sweep checks that a cut-off file parses only where
 * a record ends.
 */
#include "workstation/tlv.h"

#include <gtest/gtest.h>

#include <string>

namespace zelmar::workstation {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Narrows each int to a byte so the cases can be written as plain hex lists without casts.
Bytes bytes(std::initializer_list<int> values)
{
    Bytes out;
    for (int value : values)
        out.push_back(static_cast<std::uint8_t>(value));
    return out;
}

TEST(ParseTlv, ReadsRecordsAndFailsOnBrokenOnes)
{
    // Length bytes 0xFF 0x05 add up to 255 + 5 = 260, so exactly 260 value bytes follow the
    // header.
    Bytes long_record = bytes({0x01, 0xFF, 0x05});
    long_record.resize(long_record.size() + 260, 0x41);
    // Two 0xFF bytes and a 0x00 give 255 + 255 + 0 = 510.
    Bytes two_ff = bytes({0x02, 0xFF, 0xFF, 0x00});
    two_ff.resize(two_ff.size() + 510, 0x42);

    struct Case {
        const char* name;
        Bytes input;
        std::optional<TlvMap> want;
    };
    // Zeros are dropped as padding only when nothing but zeros follows them; a zero followed by
    // other bytes is read as tag 0.
    const Case cases[] = {
        {"no bytes", {}, TlvMap{}},
        {"only zero padding", bytes({0, 0, 0, 0}), TlvMap{}},
        {"an empty value", bytes({0x01, 0x00}), TlvMap{{1, {}}}},
        {"a value, then padding", bytes({0x01, 0x01, 0x41, 0x00, 0x00}), TlvMap{{1, {0x41}}}},
        {"tag 0 before other bytes", bytes({0x00, 0x01, 0x41}), TlvMap{{0, {0x41}}}},
        {"two records", bytes({0x07, 0x02, 0x41, 0x42, 0x08, 0x01, 0x43}), TlvMap{{7, {0x41, 0x42}}, {8, {0x43}}}},
        {"FF 05 is 260", long_record, TlvMap{{1, Bytes(260, 0x41)}}},
        {"FF FF 00 is 510", two_ff, TlvMap{{2, Bytes(510, 0x42)}}},
        {"a length cut short by the end", bytes({0x01, 0xFF}), std::nullopt},
        {"a value cut short", bytes({0x01, 0x03, 0x41, 0x42}), std::nullopt},
        {"a tag twice", bytes({0x01, 0x01, 0x41, 0x01, 0x01, 0x42}), std::nullopt},
        {"a lone tag byte", bytes({0x01, 0x01, 0x41, 0x05}), std::nullopt},
        {"zero bytes before a record are a record", bytes({0x00, 0x00, 0x05, 0x00}), TlvMap{{0, {}}, {5, {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_tlv(c.input), c.want);
    }
}

// Every prefix of a good file either parses or fails; none reads past the
// end (the sanitizers would say) and none keeps part of a broken file.
TEST(ParseTlv, EveryPrefixOfAFileEndsCleanly)
{
    // Record 1 is the 5 bytes 01 03 41 42 43, record 2 is 02 FF 01 with 255 + 1 = 256 values and
    // ends at byte 264, and record 3 is 03 00. That gives 266 bytes, so the loop tries lengths 0
    // to 265; 265 leaves a lone tag byte and must fail.
    Bytes file = bytes({0x01, 0x03, 0x41, 0x42, 0x43, 0x02, 0xFF, 0x01});
    file.resize(file.size() + 256, 0x44);
    file.push_back(0x03);
    file.push_back(0x00);
    const auto whole = parse_tlv(file);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), 3u);
    std::vector<std::size_t> parsed;
    for (std::size_t length = 0; length < file.size(); ++length) {
        if (parse_tlv(std::span(file).first(length)))
            parsed.push_back(length);
    }
    // Only the prefixes that end between records.
    EXPECT_EQ(parsed, (std::vector<std::size_t>{0, 5, 264}));
}

TEST(TlvText, DecodesRepairsAndTrims)
{
    const TlvMap map{
        {7, Bytes{' ', 'V', 'a', 'n', ' ', 'D', 'a', 'm', '\t'}},
        {8, Bytes{0xC3, 0x89, 'l', 'o', 'd', 'i', 'e'}},
        {9, Bytes{'A', 0xFF, 'B'}},
        {10, Bytes{0xE2, 0x80, 0x83, ' ', 0xE2, 0x80, 0x83}},  // em spaces: Unicode white space
    };
    EXPECT_EQ(tlv_text(map, 7), "Van Dam");
    EXPECT_EQ(tlv_text(map, 8), "\xC3\x89lodie");
    // The literal is split so the B is not read as part of the \xBD escape. The 0xFF byte comes
    // back as U+FFFD.
    EXPECT_EQ(tlv_text(map, 9), "A\xEF\xBF\xBD" "B");
    EXPECT_EQ(tlv_text(map, 10), "");
    EXPECT_EQ(tlv_text(map, 11), "");
}

}  // namespace
}  // namespace zelmar::workstation
