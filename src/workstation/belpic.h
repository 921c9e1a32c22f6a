#pragma once

// Reading the card files of a Belgian eID (the BELPIC applet) with ISO 7816-4
// command APDUs. The reading knows nothing of readers or transactions: it
// talks to the card through a transmit function, which the watcher binds to
// the connected card inside the transaction it holds.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zelmar::platform {
class PcscCard;
struct PcscError;
}  // namespace zelmar::platform

namespace zelmar::workstation {

using Bytes = std::vector<std::uint8_t>;

// A dedicated file then an elementary file, in card byte order (DF 01 40 31).
using FilePath = std::array<std::uint8_t, 4>;

inline constexpr FilePath identity_file_path{0xDF, 0x01, 0x40, 0x31};
inline constexpr FilePath identity_signature_path{0xDF, 0x01, 0x40, 0x32};
inline constexpr FilePath rrn_certificate_path{0xDF, 0x00, 0x50, 0x3C};
inline constexpr FilePath address_file_path{0xDF, 0x01, 0x40, 0x33};
inline constexpr FilePath address_signature_path{0xDF, 0x01, 0x40, 0x34};
inline constexpr FilePath photo_path{0xDF, 0x01, 0x40, 0x35};

// The offset past which a file counts as too large; a block at exactly this
// offset is still read.
inline constexpr std::size_t max_file_offset = 16384;

// The card files of one read, each whole as the card gave it. The three
// optional ones are absent when the card answered them with a status word.
struct ChipRead {
    Bytes identity_file;
    Bytes identity_signature;
    Bytes rrn_certificate;
    std::optional<Bytes> address_file;
    std::optional<Bytes> address_signature;
    std::optional<Bytes> photo;

    bool operator==(const ChipRead&) const = default;
};

// Why a read gave no ChipRead.
class ChipReadError {
public:
    enum class Kind { Reader, NotEid, Status, TooLarge, Removed, Reset };

    static ChipReadError reader(std::string text);
    static ChipReadError not_eid(std::uint16_t status_word);
    static ChipReadError status(const FilePath& path, std::uint16_t status_word);
    static ChipReadError too_large(const FilePath& path);
    static ChipReadError removed();
    static ChipReadError reset();

    Kind kind() const { return m_kind; }
    std::uint16_t status_word() const { return m_status_word; }
    const FilePath& path() const { return m_path; }

    // "reader error: {}", "not a Belgian eID (SELECT 6A82)", "status 6982 on
    // DF014031", "file DF014035 too large", "card removed during the read",
    // "the card was reset by another program".
    std::string text() const;

    bool operator==(const ChipReadError&) const = default;

private:
    ChipReadError(Kind kind) : m_kind(kind) {}

    Kind m_kind;
    std::string m_reader_text;
    FilePath m_path{};
    std::uint16_t m_status_word = 0;
};

using ChipReadResult = std::expected<ChipRead, ChipReadError>;

// Sends the bytes of one command APDU and gives the card's answer (data, then
// SW1 SW2), or the reason there is none.
using Transmit = std::function<std::expected<Bytes, ChipReadError>(std::span<const std::uint8_t>)>;

// A service error about the card: a card taken out is Removed, one reset by
// another program Reset, anything else Reader with the service's description.
ChipReadError chip_read_error(const platform::PcscError& error);

// The transmit function of a connected card; the card must outlive it.
Transmit transmit_to_card(platform::PcscCard& card);

struct CardAnswer {
    Bytes data;
    std::uint16_t status_word = 0;  // SW1 in the high byte
};

// The data and the status word of an answer; fewer than two bytes is the
// Reader error "response shorter than a status word".
std::expected<CardAnswer, ChipReadError> split_status_word(Bytes answer);

// Sends a command and follows 61xx answers with GET RESPONSE, joining their
// data; the last status word stands. A card that keeps answering 61xx ends
// with a Reader error after a bound no real answer needs.
std::expected<CardAnswer, ChipReadError> transmit_apdu(const Transmit& transmit, std::span<const std::uint8_t> command);

// Selects the file by path from the master file and reads it whole with
// READ BINARY in blocks of up to 256 bytes; a shorter block is the last, also
// one asked again with the length of a 6Cxx answer.
std::expected<Bytes, ChipReadError> read_card_file(const Transmit& transmit, const FilePath& path);

// The same, but a file that the card answers with a status word (missing,
// protected) is logged and read as none.
std::expected<std::optional<Bytes>, ChipReadError> read_optional_file(const Transmit& transmit, const FilePath& path);

// The six files: identity file, identity signature, RRN certificate (all
// three required), then address file, address signature and photo. A card
// whose identity file is answered 6Axx or 6Exx is not an eID.
ChipReadResult read_card(const Transmit& transmit);

// Each byte as two upper-case hexadecimal digits, without separators.
std::string hex_bytes(std::span<const std::uint8_t> bytes);

}  // namespace zelmar::workstation
