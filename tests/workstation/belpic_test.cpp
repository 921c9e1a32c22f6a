/*
 * Tests of the Belgian eID chip reader: error texts, the mapping of smart-card service errors,
 * status-word splitting, the READ BINARY loop of read_card_file, the GET RESPONSE loop of
 * transmit_apdu, and read_card over the card's files. Every command goes through a Transmit
 * callable. ScriptedCard replays a fixed queue of answers, and EmulatedCard lets SyntheticEid
 * answer like a card holding files. Both record each command, so tests compare the exact sequence:
 * a SELECT, then READ BINARY at 256-byte offsets with Le 00, plus any GET RESPONSE or repeated
 * read the card's status words call for.
 */
#include "workstation/belpic.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "fakes/recording_logger.h"
#include "platform/pcsc.h"
#include "support/synthetic_eid.h"

namespace zelmar::workstation {
namespace {

using testing::SyntheticEid;

// Narrows each int to a byte, so commands and answers can be written as int literals.
Bytes bytes(std::initializer_list<int> values)
{
    Bytes out;
    for (int value : values)
        out.push_back(static_cast<std::uint8_t>(value));
    return out;
}

// Appends the status word high byte first, after the data, the way a card answer ends.
Bytes with_status(Bytes data, std::uint16_t status_word)
{
    data.push_back(static_cast<std::uint8_t>(status_word >> 8));
    data.push_back(static_cast<std::uint8_t>(status_word & 0xFF));
    return data;
}

// READ BINARY with the offset split into a high and a low byte, and Le last. Le 00 asks for up to
// 256 bytes.
Bytes read_binary(std::size_t offset, std::uint8_t le)
{
    return bytes({0x00, 0xB0, static_cast<int>(offset >> 8), static_cast<int>(offset & 0xFF), le});
}

// The first command every read of identity_file_path sends, as the tests below expect.
const Bytes select_identity = bytes({0x00, 0xA4, 0x08, 0x0C, 0x04, 0xDF, 0x01, 0x40, 0x31});

// A card that gives the scripted answers in order and records the commands.
struct ScriptedCard {
    std::deque<std::expected<Bytes, ChipReadError>> answers;
    std::vector<Bytes> sent;

    // The returned callable captures this, so the card must outlive every use of it.
    Transmit transmit()
    {
        return [this](std::span<const std::uint8_t> command) -> std::expected<Bytes, ChipReadError> {
            sent.emplace_back(command.begin(), command.end());
            // Running out of script is a reader error, so an unexpected extra command fails the
            // read instead of hanging.
            if (answers.empty())
                return std::unexpected(ChipReadError::reader("the script has no more answers"));
            auto answer = std::move(answers.front());
            answers.pop_front();
            return answer;
        };
    }
};

// The synthetic card, recording the commands it is sent.
struct EmulatedCard {
    SyntheticEid card;
    std::vector<Bytes> sent;

    Transmit transmit()
    {
        return [this](std::span<const std::uint8_t> command) -> std::expected<Bytes, ChipReadError> {
            sent.emplace_back(command.begin(), command.end());
            return card.answer(command);
        };
    }
};

// The file is size bytes of one value, so a test can check both the length and the content read
// back.
EmulatedCard card_with_identity_file(std::size_t size)
{
    EmulatedCard emulated;
    emulated.card.files[SyntheticEid::identity_file] = Bytes(size, 0x5A);
    return emulated;
}

TEST(ChipReadError, Texts)
{
    // The file path is shown as uppercase hex with no spaces, and a status word as four hex
    // digits.
    const FilePath photo{0xDF, 0x01, 0x40, 0x35};
    EXPECT_EQ(ChipReadError::reader("Sharing violation.").text(), "reader error: Sharing violation.");
    EXPECT_EQ(ChipReadError::not_eid(0x6A82).text(), "not a Belgian eID (SELECT 6A82)");
    EXPECT_EQ(ChipReadError::not_eid(0x0E00).text(), "not a Belgian eID (SELECT 0E00)");
    EXPECT_EQ(ChipReadError::status(identity_file_path, 0x6982).text(), "status 6982 on DF014031");
    EXPECT_EQ(ChipReadError::too_large(photo).text(), "file DF014035 too large");
    EXPECT_EQ(ChipReadError::removed().text(), "card removed during the read");
    EXPECT_EQ(ChipReadError::reset().text(), "the card was reset by another program");
    EXPECT_EQ(hex_bytes(bytes({0xDF, 0x01, 0x40, 0x31})), "DF014031");
    EXPECT_EQ(hex_bytes({}), "");
}

// No card and a removed card both become removed, and a reset keeps its own error. Any other code
// becomes a reader error carrying the service's message.
TEST(ChipReadError, FromTheSmartCardService)
{
    using platform::PcscCode;
    EXPECT_EQ(chip_read_error({PcscCode::NoSmartcard, "No smart card inserted."}), ChipReadError::removed());
    EXPECT_EQ(chip_read_error({PcscCode::RemovedCard, "Card was removed."}), ChipReadError::removed());
    EXPECT_EQ(chip_read_error({PcscCode::ResetCard, "Card was reset."}), ChipReadError::reset());
    EXPECT_EQ(chip_read_error({PcscCode::SharingViolation, "Sharing violation."}),
              ChipReadError::reader("Sharing violation."));
}

// Fewer than two bytes is a reader error. Otherwise the last two bytes form the status word, high
// byte first, and the rest is data.
TEST(SplitStatusWord, NeedsTwoBytes)
{
    EXPECT_EQ(split_status_word({}).error(), ChipReadError::reader("response shorter than a status word"));
    EXPECT_EQ(split_status_word(bytes({0x90})).error(), ChipReadError::reader("response shorter than a status word"));
    const auto answer = split_status_word(bytes({0x41, 0x42, 0x90, 0x00}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, bytes({0x41, 0x42}));
    EXPECT_EQ(answer->status_word, 0x9000);
}

TEST(ReadCardFile, ReadsBlocksOfUpTo256Bytes)
{
    struct Case {
        std::size_t size;
        std::vector<std::size_t> offsets;  // of the READ BINARY commands
    };
    // A block shorter than 256 ends the file. A size that is an exact multiple of 256 needs one
    // more READ BINARY at the end, answered with an end status, and an empty file still takes one
    // read.
    const Case cases[] = {
        {600, {0, 256, 512}},       // 256 + 256 + 88: the short block ends it
        {512, {0, 256, 512}},       // two full blocks, then 6B00 at the end
        {256, {0, 256}},
        {255, {0}},
        {0, {0}},
        {16384 + 100, {}},          // filled in below: every block up to 16,384
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        EmulatedCard emulated = card_with_identity_file(c.size);
        const auto file = read_card_file(emulated.transmit(), identity_file_path);
        ASSERT_TRUE(file) << file.error().text();
        EXPECT_EQ(file->size(), c.size);
        std::vector<Bytes> want{select_identity};
        std::vector<std::size_t> offsets = c.offsets;
        // The empty list stands for every offset from 0 through 16,384, 65 reads. The last read
        // returns the 100-byte tail, so a short block at the limit is accepted.
        if (offsets.empty())
            for (std::size_t offset = 0; offset <= 16384; offset += 256)
                offsets.push_back(offset);
        for (std::size_t offset : offsets)
            want.push_back(read_binary(offset, 0x00));
        EXPECT_EQ(emulated.sent, want);
    }
}

TEST(ReadCardFile, FileLimit)
{
    // A full block at 16,384 is read, and then the read stops before the
    // next READ BINARY.
    EmulatedCard emulated = card_with_identity_file(16384 + 256 + 1);
    const auto file = read_card_file(emulated.transmit(), identity_file_path);
    EXPECT_EQ(file.error(), ChipReadError::too_large(identity_file_path));
    EXPECT_EQ(emulated.sent.back(), read_binary(16384, 0x00));
    // One SELECT, 64 blocks below offset 16,384 and the full block at 16,384 make 66 commands. A
    // full block there leaves the file's end unknown, so the read fails as too large without
    // asking further.
    EXPECT_EQ(emulated.sent.size(), 1u + 16384 / 256 + 1);
}

// A card may answer a READ BINARY that asks more than is left with the bytes
// and 9000, or with 6Cxx first and the bytes when asked again with Le xx:
// either way the file is the same, up to the size limit and past it.
TEST(ReadCardFile, SameFileWhicheverWayTheCardAnswersItsEnd)
{
    const std::size_t sizes[] = {1, 255, 300, 16384 + 1, 16384 + 100, 16384 + 255, 16384 + 256, 16384 + 257};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        std::vector<std::expected<Bytes, ChipReadError>> results;
        for (bool wrong_length_first : {false, true}) {
            EmulatedCard emulated = card_with_identity_file(size);
            // With wrong_length_first the emulated card answers a read past the end with 6Cxx
            // first, and gives the bytes when asked again with Le xx.
            emulated.card.wrong_length_first = wrong_length_first;
            results.push_back(read_card_file(emulated.transmit(), identity_file_path));
        }
        // Both ways of answering must give the same result, whether data or the too-large error.
        EXPECT_EQ(results[0], results[1]);
        if (size < 16384 + 256)  // a full block at the limit leaves the end unknown
            EXPECT_EQ(results[1], Bytes(size, 0x5A));
        else
            EXPECT_EQ(results[1], std::unexpected(ChipReadError::too_large(identity_file_path)));
    }
}

TEST(ReadCardFile, StatusWordsOfTheReadLoop)
{
    const Bytes block(256, 0x11);
    const Bytes sixteen(16, 0x22);
    struct Case {
        const char* name;
        std::vector<std::expected<Bytes, ChipReadError>> answers;
        std::expected<Bytes, ChipReadError> want;
        std::vector<Bytes> sent;  // after the SELECT
    };
    // 256 bytes, then the 16 that the repeated read with Le 10 fetched.
    Bytes block_and_sixteen = block;
    block_and_sixteen.insert(block_and_sixteen.end(), sixteen.begin(), sixteen.end());
    // The first block's 10 bytes from the 6100 answer and its 246 from GET RESPONSE make 256. Ten
    // 0x33 bytes of the short second block follow, which resize puts at positions 256 to 265.
    Bytes block_then_ten = block;
    block_then_ten.resize(266, 0x33);
    // A 6Cxx asks the same offset again with Le xx. A card that asks again a fourth time is given
    // up with that status, and 6C00 stops at once. For 61xx, GET RESPONSE takes Le xx, and its own
    // status word decides the outcome.
    const Case cases[] = {
        {"end of file by an empty 9000",
         {with_status(block, 0x9000), with_status(block, 0x9000), with_status({}, 0x9000)},
         [&] { Bytes two = block; two.insert(two.end(), block.begin(), block.end()); return two; }(),
         {read_binary(0, 0), read_binary(256, 0), read_binary(512, 0)}},
        {"6C10 asks again with Le 10, the last block",
         {with_status(block, 0x9000), with_status({}, 0x6C10), with_status(sixteen, 0x9000)},
         block_and_sixteen,
         {read_binary(0, 0), read_binary(256, 0), read_binary(256, 0x10)}},
        {"6100 is followed by GET RESPONSE 00 and the data joined",
         {with_status(Bytes(block.begin(), block.begin() + 10), 0x6100),
          with_status(Bytes(block.begin(), block.begin() + 246), 0x9000), with_status(Bytes(10, 0x33), 0x9000)},
         block_then_ten,
         {read_binary(0, 0), bytes({0x00, 0xC0, 0x00, 0x00, 0x00}), read_binary(256, 0)}},
        {"GET RESPONSE's status word decides",
         {with_status({}, 0x6105), with_status(Bytes(5, 0x44), 0x6A82)},
         std::unexpected(ChipReadError::status(identity_file_path, 0x6A82)),
         {read_binary(0, 0), bytes({0x00, 0xC0, 0x00, 0x00, 0x05})}},
        {"6C00 stops", {with_status({}, 0x6C00)}, std::unexpected(ChipReadError::status(identity_file_path, 0x6C00)),
         {read_binary(0, 0)}},
        {"another status stops", {with_status({}, 0x6982)},
         std::unexpected(ChipReadError::status(identity_file_path, 0x6982)), {read_binary(0, 0)}},
        {"a short answer", {Bytes{0x90}}, std::unexpected(ChipReadError::reader("response shorter than a status word")),
         {read_binary(0, 0)}},
        {"the card pulled out", {with_status(block, 0x9000), std::unexpected(ChipReadError::removed())},
         std::unexpected(ChipReadError::removed()), {read_binary(0, 0), read_binary(256, 0)}},
        {"a card that keeps asking for another length",
         {with_status({}, 0x6C10), with_status({}, 0x6C20), with_status({}, 0x6C10), with_status({}, 0x6C08)},
         std::unexpected(ChipReadError::status(identity_file_path, 0x6C08)),
         {read_binary(0, 0), read_binary(0, 0x10), read_binary(0, 0x20), read_binary(0, 0x10)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedCard card;
        // Every script starts with success for the SELECT, so the cases describe only the read
        // loop.
        card.answers.push_back(with_status({}, 0x9000));  // the SELECT
        card.answers.insert(card.answers.end(), c.answers.begin(), c.answers.end());
        EXPECT_EQ(read_card_file(card.transmit(), identity_file_path), c.want);
        std::vector<Bytes> want{select_identity};
        want.insert(want.end(), c.sent.begin(), c.sent.end());
        // The commands are compared as well as the result, so an extra or missing read fails the
        // case.
        EXPECT_EQ(card.sent, want);
    }
}

// A card answering 6101 without end gets the first command and 256 GET RESPONSEs, 257 in all, and
// then a reader error. The loop is bounded instead of following the card.
TEST(TransmitApdu, EndlessGetResponseEnds)
{
    ScriptedCard card;
    for (int i = 0; i < 300; ++i)
        card.answers.push_back(with_status(Bytes(1, 0x55), 0x6101));
    const auto answer = transmit_apdu(card.transmit(), select_identity);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), ChipReadError::Kind::Reader);
    EXPECT_EQ(card.sent.size(), 257u);
}

TEST(ReadCard, ReadsTheSixFiles)
{
    // The standard synthetic card holds every file read_card asks for.
    EmulatedCard emulated{SyntheticEid::standard(), {}};
    const auto read = read_card(emulated.transmit());
    ASSERT_TRUE(read) << read.error().text();
    const auto& files = emulated.card.files;
    EXPECT_EQ(read->identity_file, files.at(SyntheticEid::identity_file));
    EXPECT_EQ(read->identity_signature, files.at(SyntheticEid::identity_signature));
    EXPECT_EQ(read->rrn_certificate, files.at(SyntheticEid::rrn_certificate));
    EXPECT_EQ(read->address_file, files.at(SyntheticEid::address_file));
    EXPECT_EQ(read->address_signature, files.at(SyntheticEid::address_signature));
    EXPECT_EQ(read->photo, files.at(SyntheticEid::photo));
    // The command count is compared with testing::least_apdus for this card, so the read sends no
    // more commands than that.
    EXPECT_EQ(emulated.sent.size(), testing::least_apdus(emulated.card));
}

// 6A82 or 6E00 on the identity file's SELECT means the card is not an eID. Any other failing
// status there, or on a required file such as the RRN certificate, ends the read with a status
// error. The photo and the address files may fail: each such failure is logged at Info and the
// file is left empty.
TEST(ReadCard, OutcomesOfTheFiles)
{
    struct Case {
        const char* name;
        std::map<SyntheticEid::Path, std::uint16_t> select_status;
        std::optional<ChipReadError> error;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"identity file not found: not an eID", {{SyntheticEid::identity_file, 0x6A82}},
         ChipReadError::not_eid(0x6A82), {}},
        {"class not supported: not an eID", {{SyntheticEid::identity_file, 0x6E00}}, ChipReadError::not_eid(0x6E00), {}},
        {"identity file protected", {{SyntheticEid::identity_file, 0x6982}},
         ChipReadError::status(identity_file_path, 0x6982), {}},
        {"a required file missing", {{SyntheticEid::rrn_certificate, 0x6A82}},
         ChipReadError::status(rrn_certificate_path, 0x6A82), {}},
        {"no photo", {{SyntheticEid::photo, 0x6A82}}, std::nullopt, {"DF014035 not read: status 6A82"}},
        {"address protected", {{SyntheticEid::address_file, 0x6982}, {SyntheticEid::address_signature, 0x6982}},
         std::nullopt, {"DF014033 not read: status 6982", "DF014034 not read: status 6982"}},
    };
    // The logger is shared across cases. take() before each read discards earlier records, so only
    // this read's messages are compared.
    auto& logger = testing::recording_logger();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EmulatedCard emulated{SyntheticEid::standard(), {}};
        emulated.card.select_status = c.select_status;
        logger.take();
        const auto read = read_card(emulated.transmit());
        if (c.error) {
            EXPECT_EQ(read.error(), *c.error);
        } else {
            ASSERT_TRUE(read) << read.error().text();
            // An optional file is empty exactly when its SELECT was made to fail.
            EXPECT_EQ(read->photo.has_value(), !c.select_status.contains(SyntheticEid::photo));
            EXPECT_EQ(read->address_file.has_value(), !c.select_status.contains(SyntheticEid::address_file));
        }
        std::vector<std::string> logged;
        for (const auto& record : logger.take()) {
            EXPECT_EQ(record.target, "zelmar_desktop::workstation::belpic");
            EXPECT_EQ(record.level, log::Level::Info);
            logged.push_back(record.message);
        }
        EXPECT_EQ(logged, c.logged);
    }
}

TEST(ReadCard, OversizedPhotoEndsTheRead)
{
    EmulatedCard emulated{SyntheticEid::oversized_photo(), {}};
    // The photo may be absent, but a photo that is too large still ends the whole read with an
    // error.
    EXPECT_EQ(read_card(emulated.transmit()).error(), ChipReadError::too_large(photo_path));
}

// The read fed any answers ends, with a file no larger than the limit allows
// or an error; run over many seeded random cards.
TEST(ReadCard, AnyAnswersEndCleanly)
{
    // A fixed seed makes the 2000 random runs the same on every execution.
    std::mt19937 random(12);
    // 9000 appears three times to weight the draw toward success.
    const std::uint16_t words[] = {0x9000, 0x9000, 0x9000, 0x6B00, 0x6C00, 0x6C01, 0x6CFF, 0x6100, 0x6101,
                                   0x6A82, 0x6E00, 0x6982, 0x6700, 0x6281};
    for (int run = 0; run < 2000; ++run) {
        int left = 5000;  // a bound on the commands, so a fault shows as a failure, not a hang
        Transmit transmit = [&](std::span<const std::uint8_t>) -> std::expected<Bytes, ChipReadError> {
            if (--left == 0)
                return std::unexpected(ChipReadError::reader("too many commands"));
            // Of twenty outcomes, one is an answer shorter than a status word and one is a removed
            // card. The rest carry data and a random status word.
            const int kind = static_cast<int>(random() % 20);
            if (kind == 0)
                return Bytes(random() % 2, 0x90);  // shorter than a status word
            if (kind == 1)
                return std::unexpected(ChipReadError::removed());
            // One answer in three carries 0 to 599 data bytes, and the rest a full 256-byte block.
            Bytes data(random() % 3 == 0 ? random() % 600 : 256, static_cast<std::uint8_t>(run));
            return with_status(std::move(data), words[random() % std::size(words)]);
        };
        const auto read = read_card(transmit);
        // left still above zero means the read ended on its own, before the bound on commands cut
        // it off.
        ASSERT_GT(left, 0) << run;
        if (read) {
            // Only the three required files are checked, and only against a loose ceiling, so the
            // test shows that sizes stay bounded.
            for (const Bytes* file : {&read->identity_file, &read->identity_signature, &read->rrn_certificate})
                EXPECT_LE(file->size(), 16384u + 257u * 600u);
        }
    }
}

}  // namespace
}  // namespace zelmar::workstation
