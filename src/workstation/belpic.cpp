#include "workstation/belpic.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/result.h"
#include "base/text.h"
#include "platform/pcsc.h"

namespace zelmar::workstation {
namespace {

constexpr std::string_view log_target = "zelmar_desktop::workstation::belpic";

constexpr std::uint16_t sw_ok = 0x9000;
constexpr std::uint16_t sw_end_of_file = 0x6B00;

// What READ BINARY with Le 00 asks for; only a block this long leaves more of
// the file to read.
constexpr std::size_t full_block = 256;

// A real answer is at most 64 KiB, that is 256 GET RESPONSE blocks; a card
// that goes on answering 61xx (with or without data) would otherwise keep the
// watcher forever.
constexpr int max_get_responses = 256;

// A card answers 6Cxx once and then gives the block with Le xx; one that keeps
// asking for another length would keep the watcher forever.
constexpr int max_wrong_length_answers = 3;

std::uint8_t sw1(std::uint16_t status_word)
{
    return static_cast<std::uint8_t>(status_word >> 8);
}

std::uint8_t sw2(std::uint16_t status_word)
{
    return static_cast<std::uint8_t>(status_word & 0xFF);
}

}  // namespace

ChipReadError ChipReadError::reader(std::string text)
{
    ChipReadError error(Kind::Reader);
    error.m_reader_text = std::move(text);
    return error;
}

ChipReadError ChipReadError::not_eid(std::uint16_t status_word)
{
    ChipReadError error(Kind::NotEid);
    error.m_status_word = status_word;
    return error;
}

ChipReadError ChipReadError::status(const FilePath& path, std::uint16_t status_word)
{
    ChipReadError error(Kind::Status);
    error.m_path = path;
    error.m_status_word = status_word;
    return error;
}

ChipReadError ChipReadError::too_large(const FilePath& path)
{
    ChipReadError error(Kind::TooLarge);
    error.m_path = path;
    return error;
}

ChipReadError ChipReadError::removed()
{
    return ChipReadError(Kind::Removed);
}

ChipReadError ChipReadError::reset()
{
    return ChipReadError(Kind::Reset);
}

std::string ChipReadError::text() const
{
    switch (m_kind) {
    case Kind::Reader: return fmt::format("reader error: {}", m_reader_text);
    case Kind::NotEid: return fmt::format("not a Belgian eID (SELECT {:04X})", m_status_word);
    case Kind::Status: return fmt::format("status {:04X} on {}", m_status_word, hex_bytes(m_path));
    case Kind::TooLarge: return fmt::format("file {} too large", hex_bytes(m_path));
    case Kind::Removed: return "card removed during the read";
    case Kind::Reset: return "the card was reset by another program";
    }
    return {};
}

ChipReadError chip_read_error(const platform::PcscError& error)
{
    switch (error.code) {
    case platform::PcscCode::NoSmartcard:
    case platform::PcscCode::RemovedCard: return ChipReadError::removed();
    case platform::PcscCode::ResetCard: return ChipReadError::reset();
    default: return ChipReadError::reader(error.text);
    }
}

Transmit transmit_to_card(platform::PcscCard& card)
{
    return [&card](std::span<const std::uint8_t> command) -> std::expected<Bytes, ChipReadError> {
        auto answer = card.transmit(command);
        if (!answer)
            return std::unexpected(chip_read_error(answer.error()));
        return std::move(*answer);
    };
}

std::expected<CardAnswer, ChipReadError> split_status_word(Bytes answer)
{
    if (answer.size() < 2)
        return std::unexpected(ChipReadError::reader("response shorter than a status word"));
    const auto status_word = static_cast<std::uint16_t>(answer[answer.size() - 2] << 8 | answer[answer.size() - 1]);
    answer.resize(answer.size() - 2);
    return CardAnswer{std::move(answer), status_word};
}

std::expected<CardAnswer, ChipReadError> transmit_apdu(const Transmit& transmit, std::span<const std::uint8_t> command)
{
    CardAnswer answer = TRY(split_status_word(TRY(transmit(command))));
    for (int asked = 0; sw1(answer.status_word) == 0x61; ++asked) {
        if (asked == max_get_responses)
            return std::unexpected(ChipReadError::reader("the card's answer does not end (61xx)"));
        const std::uint8_t get_response[] = {0x00, 0xC0, 0x00, 0x00, sw2(answer.status_word)};
        CardAnswer more = TRY(split_status_word(TRY(transmit(get_response))));
        answer.data.insert(answer.data.end(), more.data.begin(), more.data.end());
        answer.status_word = more.status_word;
    }
    return answer;
}

std::expected<Bytes, ChipReadError> read_card_file(const Transmit& transmit, const FilePath& path)
{
    const std::uint8_t select[] = {0x00, 0xA4, 0x08, 0x0C, 0x04, path[0], path[1], path[2], path[3]};
    const CardAnswer selected = TRY(transmit_apdu(transmit, select));
    if (selected.status_word != sw_ok)
        return std::unexpected(ChipReadError::status(path, selected.status_word));

    Bytes file;
    std::uint8_t le = 0x00;  // 00 asks for a whole block of 256 bytes
    int wrong_lengths = 0;
    for (;;) {
        const std::size_t offset = file.size();
        if (offset > max_file_offset)
            return std::unexpected(ChipReadError::too_large(path));
        const std::uint8_t read_binary[] = {0x00, 0xB0, static_cast<std::uint8_t>(offset >> 8),
                                            static_cast<std::uint8_t>(offset & 0xFF), le};
        CardAnswer block = TRY(transmit_apdu(transmit, read_binary));
        if (block.status_word == sw_ok) {
            if (block.data.empty())
                return file;
            const std::size_t got = block.data.size();
            file.insert(file.end(), block.data.begin(), block.data.end());
            // A block asked again with the length of a 6Cxx is what the card
            // has left at that offset, just as a short answer to Le 00 is: the
            // file ends with it either way, so that a file near the size
            // limit reads the same whichever way the card answers.
            if (got < full_block)
                return file;
            le = 0x00;
            wrong_lengths = 0;
        } else if (sw1(block.status_word) == 0x6C && sw2(block.status_word) != 0) {
            if (++wrong_lengths > max_wrong_length_answers)
                return std::unexpected(ChipReadError::status(path, block.status_word));
            le = sw2(block.status_word);
        } else if (block.status_word == sw_end_of_file) {
            return file;
        } else {
            // 6C00 among them: the card asks for a length that cannot be asked.
            return std::unexpected(ChipReadError::status(path, block.status_word));
        }
    }
}

std::expected<std::optional<Bytes>, ChipReadError> read_optional_file(const Transmit& transmit, const FilePath& path)
{
    auto file = read_card_file(transmit, path);
    if (file)
        return std::optional<Bytes>(std::move(*file));
    if (file.error().kind() != ChipReadError::Kind::Status)
        return std::unexpected(std::move(file).error());
    log::info(log_target, "{} not read: status {:04X}", hex_bytes(path), file.error().status_word());
    return std::optional<Bytes>();
}

ChipReadResult read_card(const Transmit& transmit)
{
    auto identity = read_card_file(transmit, identity_file_path);
    if (!identity) {
        const ChipReadError& error = identity.error();
        const std::uint8_t class_byte = sw1(error.status_word());
        if (error.kind() == ChipReadError::Kind::Status && (class_byte == 0x6A || class_byte == 0x6E))
            return std::unexpected(ChipReadError::not_eid(error.status_word()));
        return std::unexpected(error);
    }
    ChipRead read;
    read.identity_file = std::move(*identity);
    read.identity_signature = TRY(read_card_file(transmit, identity_signature_path));
    read.rrn_certificate = TRY(read_card_file(transmit, rrn_certificate_path));
    read.address_file = TRY(read_optional_file(transmit, address_file_path));
    read.address_signature = TRY(read_optional_file(transmit, address_signature_path));
    read.photo = TRY(read_optional_file(transmit, photo_path));
    return read;
}

std::string hex_bytes(std::span<const std::uint8_t> bytes)
{
    return text::hex_bytes(bytes, text::HexCase::Upper);
}

}  // namespace zelmar::workstation
