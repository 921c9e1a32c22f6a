#pragma once

// A made-up Belgian eID card for tests: the six files of the BELPIC applet
// with invented contents (an identity file whose names carry accents, one of
// its values long enough to need an FF length byte, and without the tag 09;
// an address file; signatures, a certificate and a photo of plain filler), and
// the APDUs that read them: SELECT by path from the master file (00 A4 08 0C
// 04 path) and READ BINARY (00 B0 offset Le). It serves the card emulator on
// vpcd and the scripted smart-card fake alike.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zelmar::testing {

using CardBytes = std::vector<std::uint8_t>;

class SyntheticEid {
public:
    // A path as its four bytes, big-endian: 0xDF014031.
    using Path = std::uint32_t;
    static constexpr Path identity_file = 0xDF014031;
    static constexpr Path identity_signature = 0xDF014032;
    static constexpr Path rrn_certificate = 0xDF00503C;
    static constexpr Path address_file = 0xDF014033;
    static constexpr Path address_signature = 0xDF014034;
    static constexpr Path photo = 0xDF014035;

    // The standard card. Its holder is "Élodie Marie-Thérèse" "Van den Brœck-Dupré".
    static SyntheticEid standard();
    // A card without the eID applet: every SELECT is answered 6A82.
    static SyntheticEid not_an_eid();
    // The standard card whose address file is protected: SELECT answers 6982.
    static SyntheticEid protected_address();
    // The standard card with a photo past the size limit (20,000 bytes).
    static SyntheticEid oversized_photo();

    static std::string given_names();
    static std::string surname();

    // The file's bytes; the files that a SELECT finds.
    std::map<Path, CardBytes> files;
    // Status words answered to the SELECT of a path, in place of finding it.
    std::map<Path, std::uint16_t> select_status;
    // Answers a READ BINARY that asks more than is left with 6Cxx (xx what is
    // left) instead of the bytes, as some cards do; asked again with Le xx,
    // it gives them.
    bool wrong_length_first = false;
    // The ATR the card gives at power-on.
    CardBytes atr{0x3B, 0x98, 0x13, 0x40, 0x0A, 0xA5, 0x03, 0x01, 0x01, 0x01, 0xAD, 0x13, 0x11};

    // Answers one command APDU (data, then SW1 SW2). A READ BINARY asking
    // more than is left gets what is left with 9000 (or 6Cxx first, see
    // above); one at the end of the file or beyond it gets 6B00.
    CardBytes answer(std::span<const std::uint8_t> apdu);

    // The commands answered so far.
    std::size_t commands() const { return m_commands; }
    void power_on() { m_selected.reset(); }

private:
    std::optional<Path> m_selected;
    std::size_t m_commands = 0;
};

// The least number of APDUs that reads the file sizes of the card: one SELECT
// per file, one READ BINARY per 256 bytes, and one more where a full block
// leaves the end unknown.
std::size_t least_apdus(const SyntheticEid& card);

}  // namespace zelmar::testing
