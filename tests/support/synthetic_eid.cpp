/*
 * Builds the byte contents of a made-up eID card and answers SELECT and READ BINARY commands
 * against them. The factories fill files with tag-length-value records or patterned filler, and
 * each variant starts from standard() and changes one file or one SELECT status. answer() keeps
 * the selected path in m_selected; every SELECT clears it first and sets it only when it finds the
 * file, so a READ BINARY reads the last file that was selected successfully. least_apdus counts
 * the commands needed by a reader that reads each file in 256-byte blocks.
 */
#include "support/synthetic_eid.h"

#include <string_view>

namespace zelmar::testing {
namespace {

constexpr std::uint16_t sw_ok = 0x9000;

// Writes the tag, then one FF byte for each full 255 of the length and a final byte for the rest,
// then the value: 300 bytes become FF 2D, and exactly 255 bytes become FF 00.
void append_record(CardBytes& file, std::uint8_t tag, std::string_view value)
{
    file.push_back(tag);
    std::size_t length = value.size();
    while (length >= 255) {
        file.push_back(0xFF);
        length -= 255;
    }
    file.push_back(static_cast<std::uint8_t>(length));
    file.insert(file.end(), value.begin(), value.end());
}

// Byte i is i*31+seed truncated to eight bits, so the seed sets each file apart and the pattern
// repeats every 256 bytes.
CardBytes filler(std::size_t size, std::uint8_t seed)
{
    CardBytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 31 + seed);
    return bytes;
}

void append_status(CardBytes& answer, std::uint16_t status_word)
{
    // High byte first, so 0x9000 becomes 90 00.
    answer.push_back(static_cast<std::uint8_t>(status_word >> 8));
    answer.push_back(static_cast<std::uint8_t>(status_word & 0xFF));
}

CardBytes status_only(std::uint16_t status_word)
{
    CardBytes answer;
    append_status(answer, status_word);
    return answer;
}

}  // namespace

std::string SyntheticEid::given_names()
{
    return "\xC3\x89lodie Marie-Th\xC3\xA9r\xC3\xA8se";  // Élodie Marie-Thérèse
}

std::string SyntheticEid::surname()
{
    return "Van den Br\xC5\x93" "ck-Dupr\xC3\xA9";  // Van den Brœck-Dupré
}

SyntheticEid SyntheticEid::standard()
{
    CardBytes identity;
    append_record(identity, 0x01, "592123456789");
    append_record(identity, 0x02, std::string_view("\x53\x4C\x49\x4E\x33\x66\x00\x29\x6C\xFF\x26\x23\x66\x0B\x08\x21", 16));
    append_record(identity, 0x03, "01.02.2021");
    append_record(identity, 0x04, "01.02.2031");
    append_record(identity, 0x05, "Gent");
    append_record(identity, 0x06, "85073012345");
    append_record(identity, 0x07, surname());
    append_record(identity, 0x08, given_names());
    // No tag 09 (the initial of a third given name): most holders have none.
    append_record(identity, 0x0A, "Belg");
    append_record(identity, 0x0B, "Ronse");
    append_record(identity, 0x0C, "30 JUL 1985");
    append_record(identity, 0x0D, "V");
    append_record(identity, 0x0F, "1");
    append_record(identity, 0x10, "0");
    // A value longer than 254 bytes, written with an FF length byte.
    const CardBytes long_value = filler(300, 7);
    append_record(identity, 0x20, std::string_view(reinterpret_cast<const char*>(long_value.data()), long_value.size()));
    identity.resize(identity.size() + 24, 0x00);  // the file's zero padding

    CardBytes address;
    append_record(address, 0x01, "Korenmarkt 12");
    append_record(address, 0x02, "9000");
    append_record(address, 0x03, "Gent");
    address.resize(address.size() + 40, 0x00);

    SyntheticEid card;
    card.files[identity_file] = std::move(identity);
    card.files[identity_signature] = filler(256, 1);
    card.files[rrn_certificate] = filler(1200, 2);
    card.files[address_file] = std::move(address);
    card.files[address_signature] = filler(256, 3);
    card.files[photo] = filler(3064, 4);
    return card;
}

SyntheticEid SyntheticEid::not_an_eid()
{
    SyntheticEid card;
    card.atr = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x6A};
    return card;
}

SyntheticEid SyntheticEid::protected_address()
{
    SyntheticEid card = standard();
    // answer() checks select_status before files, so the file's bytes stay in place but every
    // SELECT of that path fails.
    card.select_status[address_file] = 0x6982;
    return card;
}

SyntheticEid SyntheticEid::oversized_photo()
{
    SyntheticEid card = standard();
    card.files[photo] = filler(20000, 5);
    return card;
}

CardBytes SyntheticEid::answer(std::span<const std::uint8_t> apdu)
{
    ++m_commands;
    // m_commands has already been raised, so malformed commands count too.
    if (apdu.size() < 4)
        return status_only(0x6700);
    const std::uint8_t cla = apdu[0], ins = apdu[1], p1 = apdu[2], p2 = apdu[3];
    if (cla != 0x00)
        return status_only(0x6E00);
    if (ins == 0xA4) {
        // Only a SELECT by path from the master file with no answer data is accepted: P1 08, P2
        // 0C, Lc 04 and four path bytes, nine bytes in all.
        if (p1 != 0x08 || p2 != 0x0C || apdu.size() != 9 || apdu[4] != 0x04)
            return status_only(0x6A86);
        // The four path bytes are read big-endian, so DF 01 40 31 gives identity_file.
        const Path path = Path{apdu[5]} << 24 | Path{apdu[6]} << 16 | Path{apdu[7]} << 8 | Path{apdu[8]};
        // Cleared before any check, so after a failed SELECT no file is selected and a following
        // READ BINARY gets 6986.
        m_selected.reset();
        if (auto status = select_status.find(path); status != select_status.end())
            return status_only(status->second);
        if (!files.contains(path))
            return status_only(0x6A82);
        m_selected = path;
        return status_only(sw_ok);
    }
    if (ins == 0xB0) {
        if (apdu.size() != 5)
            return status_only(0x6700);
        if (!m_selected)
            return status_only(0x6986);
        const CardBytes& file = files.at(*m_selected);
        // P1 and P2 form a 16-bit offset; a read that starts at or past the end of the file gets
        // 6B00.
        const std::size_t offset = std::size_t{p1} << 8 | p2;
        if (offset >= file.size())
            return status_only(0x6B00);
        // An Le of 0 asks for 256 bytes. For example, a read at offset 256 of a 300-byte file with
        // Le 0 gives 44 bytes and 9000, or 6C2C first when wrong_length_first is set.
        const std::size_t wanted = apdu[4] == 0 ? 256 : apdu[4];
        const std::size_t given = std::min(wanted, file.size() - offset);
        if (wrong_length_first && given < wanted)
            return status_only(static_cast<std::uint16_t>(0x6C00 | given));
        CardBytes answer(file.begin() + static_cast<std::ptrdiff_t>(offset),
                         file.begin() + static_cast<std::ptrdiff_t>(offset + given));
        append_status(answer, sw_ok);
        return answer;
    }
    // SELECT and READ BINARY are the only instructions answered.
    return status_only(0x6D00);
}

std::size_t least_apdus(const SyntheticEid& card)
{
    std::size_t count = 0;
    // The count is a sum, so the order of the files does not change it.
    const SyntheticEid::Path order[] = {SyntheticEid::identity_file, SyntheticEid::identity_signature,
                                        SyntheticEid::rrn_certificate, SyntheticEid::address_file,
                                        SyntheticEid::address_signature, SyntheticEid::photo};
    for (SyntheticEid::Path path : order) {
        ++count;  // SELECT
        const auto file = card.files.find(path);
        // A missing file, or one whose SELECT is refused, costs only its SELECT.
        if (file == card.files.end() || card.select_status.contains(path))
            continue;
        // size/256 full blocks plus one more read: a 300-byte file takes two reads, and a 256-byte
        // file also takes two, because its full first block leaves the end unknown until a read
        // past it.
        count += file->second.size() / 256 + 1;
    }
    return count;
}

}  // namespace zelmar::testing
