// Reading the eID files with the card's answers taken from the input: each
// answer is a two-byte big-endian length and that many bytes (FFFF: the card
// was pulled out); once the input is used up the card is gone. Whatever the
// card answers, the read ends, sends no READ BINARY past the size limit,
// keeps no more bytes than the card gave, and explains a failure.

#include <vector>

#include "fuzz_check.h"
#include "workstation/belpic.h"

using namespace zelmar;
using fuzz::require;
using workstation::Bytes;
using workstation::ChipReadError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::size_t at = 0;
    std::size_t given = 0;  // data bytes the card gave
    std::size_t commands = 0, answers = 0;
    const workstation::Transmit transmit =
        [&](std::span<const std::uint8_t> command) -> std::expected<Bytes, ChipReadError> {
        ++commands;
        require(command.size() == 5 || command.size() == 9, "commands are SELECT, READ BINARY or GET RESPONSE");
        if (command[1] == 0xB0)
            require((std::size_t{command[2]} << 8 | command[3]) <= workstation::max_file_offset,
                    "no READ BINARY past the size limit");
        if (size - at < 2)
            return std::unexpected(ChipReadError::reader("the card is gone"));
        const std::size_t length = std::size_t{data[at]} << 8 | data[at + 1];
        at += 2;
        ++answers;
        if (length == 0xFFFF)
            return std::unexpected(ChipReadError::removed());
        const std::size_t taken = std::min(length, size - at);
        Bytes answer(data + at, data + at + taken);
        at += taken;
        given += taken;
        return answer;
    };

    const auto read = workstation::read_card(transmit);
    require(commands <= answers + 1, "no command after the card is gone");
    if (read) {
        const std::size_t kept = read->identity_file.size() + read->identity_signature.size() +
                                 read->rrn_certificate.size() + (read->address_file ? read->address_file->size() : 0) +
                                 (read->address_signature ? read->address_signature->size() : 0) +
                                 (read->photo ? read->photo->size() : 0);
        require(kept <= given, "the files hold only what the card gave");
    } else {
        require(!read.error().text().empty(), "a failed read says why");
    }
    return 0;
}
