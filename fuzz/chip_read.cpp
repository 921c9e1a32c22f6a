// Reading the eID files with the card's answers taken from the input: each
// answer is a two-byte big-endian length and that many bytes (FFFF: the card
// was pulled out); once the input is used up the card is gone. Whatever the
// card answers, the read ends, sends no READ BINARY past the size limit,
// keeps no more bytes than the card gave, and explains a failure. And a card
// that answers the end of a file with 6Cxx first (xx what is left), giving
// the bytes only when asked again with Le xx, reads the same as one that
// gives them at once.

#include <optional>
#include <vector>

#include "fuzz_check.h"
#include "workstation/belpic.h"

using namespace zelmar;
using fuzz::require;
using workstation::Bytes;
using workstation::ChipReadError;

namespace {

class InputCard {
public:
    InputCard(const std::uint8_t* data, std::size_t size, bool wrong_length_first)
        : m_data(data), m_size(size), m_wrong_length_first(wrong_length_first)
    {
    }

    std::expected<Bytes, ChipReadError> answer(std::span<const std::uint8_t> command)
    {
        ++commands;
        require(command.size() == 5 || command.size() == 9, "commands are SELECT, READ BINARY or GET RESPONSE");
        const bool read_binary = command[1] == 0xB0;
        if (read_binary)
            require((std::size_t{command[2]} << 8 | command[3]) <= workstation::max_file_offset,
                    "no READ BINARY past the size limit");
        if (m_held) {
            // The command asked again after the 6Cxx gets the bytes held back.
            Bytes held = std::move(*m_held);
            m_held.reset();
            ++answers;
            return held;
        }
        if (m_size - m_at < 2)
            return std::unexpected(ChipReadError::reader("the card is gone"));
        const std::size_t length = std::size_t{m_data[m_at]} << 8 | m_data[m_at + 1];
        m_at += 2;
        ++answers;
        if (length == 0xFFFF)
            return std::unexpected(ChipReadError::removed());
        const std::size_t taken = std::min(length, m_size - m_at);
        Bytes answer(m_data + m_at, m_data + m_at + taken);
        m_at += taken;
        given += taken;
        const bool short_block = answer.size() > 2 && answer.size() < 2 + 256 &&
                                 answer[answer.size() - 2] == 0x90 && answer[answer.size() - 1] == 0x00;
        if (m_wrong_length_first && read_binary && command[4] == 0x00 && short_block) {
            const auto left = static_cast<std::uint8_t>(answer.size() - 2);
            m_held = std::move(answer);
            return Bytes{0x6C, left};
        }
        return answer;
    }

    std::size_t given = 0;  // data bytes the card gave
    std::size_t commands = 0, answers = 0;

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    bool m_wrong_length_first;
    std::size_t m_at = 0;
    std::optional<Bytes> m_held;
};

workstation::ChipReadResult read_and_check(InputCard& card)
{
    auto read = workstation::read_card([&](std::span<const std::uint8_t> command) { return card.answer(command); });
    require(card.commands <= card.answers + 1, "no command after the card is gone");
    if (read) {
        const std::size_t kept = read->identity_file.size() + read->identity_signature.size() +
                                 read->rrn_certificate.size() + (read->address_file ? read->address_file->size() : 0) +
                                 (read->address_signature ? read->address_signature->size() : 0) +
                                 (read->photo ? read->photo->size() : 0);
        require(kept <= card.given, "the files hold only what the card gave");
    } else {
        require(!read.error().text().empty(), "a failed read says why");
    }
    return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    InputCard at_once(data, size, false);
    InputCard wrong_length_first(data, size, true);
    const auto read = read_and_check(at_once);
    require(read_and_check(wrong_length_first) == read, "a 6Cxx before the last block changes nothing");
    return 0;
}
