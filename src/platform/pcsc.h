#pragma once

// The smart-card service (on Linux pcscd, through pcsclite): readers, the
// cards in them, and the command APDUs sent to a card.
//
// Every call blocks the calling thread. A context and the cards connected
// through it belong to one thread at a time; a card is destroyed before the
// context it was connected through.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zelmar::platform {

// The answers of the service that its callers act upon; every other answer
// is Other, and its description tells which.
enum class PcscCode {
    NoService,           // the service is not running
    ServiceStopped,      // the service stopped under a context
    InvalidHandle,       // the context or card is no longer valid
    NoReadersAvailable,  // no reader is attached
    Timeout,             // a status-change wait ended with no change
    UnknownReader,       // a reader named in a wait is not known (any more)
    ReaderUnavailable,   // a reader cannot be used right now
    NoSmartcard,         // the reader holds no card
    RemovedCard,         // the card was taken out
    ResetCard,           // another program reset the card
    SharingViolation,    // another program holds the card exclusively
    Other,
};

struct PcscError {
    PcscCode code;
    // The service's one-line description of its answer.
    std::string text;
};

template <class T>
using PcscResult = std::expected<T, PcscError>;
using PcscStatus = PcscResult<void>;

// Bits of a reader's state as the service reports them.
inline constexpr std::uint32_t reader_state_unaware = 0x0000;
inline constexpr std::uint32_t reader_state_changed = 0x0002;  // set in an event state that differs
inline constexpr std::uint32_t reader_state_present = 0x0020;  // a card is in the reader
inline constexpr std::uint32_t reader_state_mute = 0x0200;     // the card gives no answer to reset

// One reader in a status-change wait.
struct ReaderState {
    // Exactly as list_readers() gave it (bytes, not necessarily UTF-8).
    std::string name;
    // What the caller knows of the reader; the wait returns when the
    // service's view differs from it. Starts unaware.
    std::uint32_t current_state = reader_state_unaware;
    // Set by the wait: the reader's state as the service sees it.
    std::uint32_t event_state = 0;
};

// A card connected in shared mode with T=0 or T=1, whichever the card and
// reader agreed on. Destroying it disconnects and leaves the card as it is
// (powered, not reset); a failed disconnect still gives up the handle.
class PcscCard {
public:
    virtual ~PcscCard() = default;

    // Sends one command APDU; the answer is the card's data followed by the
    // two status bytes, exactly as many bytes as the card gave (possibly
    // fewer than two when the card went away during the command).
    virtual PcscResult<std::vector<std::uint8_t>> transmit(std::span<const std::uint8_t> apdu) = 0;

    // Keeps other programs off the card until end_transaction().
    virtual PcscStatus begin_transaction() = 0;
    // Ends the transaction and leaves the card as it is.
    virtual PcscStatus end_transaction() = 0;

    // Connects again after a reset by another program, in shared mode, T=0 or
    // T=1, leaving the card as it is.
    virtual PcscStatus reconnect() = 0;
};

// A connection to the service. Destroying it releases it.
class PcscContext {
public:
    virtual ~PcscContext() = default;

    // The names of the attached readers in the service's order; an empty
    // list is the error NoReadersAvailable.
    virtual PcscResult<std::vector<std::string>> list_readers() = 0;

    // Waits up to `timeout` until the state of one of the readers differs
    // from its current_state, then fills in every event_state. Timeout when
    // nothing changed in time.
    virtual PcscStatus get_status_change(std::span<ReaderState> readers, std::chrono::milliseconds timeout) = 0;

    // Connects to the card in the reader, shared, T=0 or T=1.
    virtual PcscResult<std::unique_ptr<PcscCard>> connect(const std::string& reader) = 0;
};

class Pcsc {
public:
    virtual ~Pcsc() = default;

    // A context in the user's scope; NoService while the service is not
    // running.
    virtual PcscResult<std::unique_ptr<PcscContext>> establish_context() = 0;
};

// The system's smart-card service (defined in linux/pcsc_linux.cpp).
std::unique_ptr<Pcsc> make_pcsc();

}  // namespace zelmar::platform
