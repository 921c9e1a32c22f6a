// The smart-card service on pcsclite: the client library speaks to pcscd over
// its socket. The calls and their return codes are those of WinSCard.

#include "platform/pcsc.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <PCSC/pcsclite.h>
#include <PCSC/winscard.h>

namespace zelmar::platform {
namespace {

static_assert(reader_state_unaware == SCARD_STATE_UNAWARE);
static_assert(reader_state_changed == SCARD_STATE_CHANGED);
static_assert(reader_state_present == SCARD_STATE_PRESENT);
static_assert(reader_state_mute == SCARD_STATE_MUTE);

constexpr DWORD any_protocol = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;

// Longer than pcscd's poll of a reader's card presence (400 ms).
constexpr DWORD removal_poll_wait = 1000;

// The standard one-line description. pcsclite writes a code it does not know
// as "Unknown error: 0x...", which we describe as an unknown internal error.
// The text lives in a buffer of the library's, so it is copied at once.
std::string describe(LONG rv)
{
    std::string text = pcsc_stringify_error(rv);
    if (text.starts_with("Unknown error: "))
        text = pcsc_stringify_error(SCARD_F_UNKNOWN_ERROR);
    return text;
}

// The one place where the service's return codes become ours.
PcscError to_error(LONG rv)
{
    PcscCode code = PcscCode::Other;
    switch (rv) {
    case SCARD_E_NO_SERVICE: code = PcscCode::NoService; break;
    case SCARD_E_SERVICE_STOPPED: code = PcscCode::ServiceStopped; break;
    case SCARD_E_INVALID_HANDLE: code = PcscCode::InvalidHandle; break;
    case SCARD_E_NO_READERS_AVAILABLE: code = PcscCode::NoReadersAvailable; break;
    case SCARD_E_TIMEOUT: code = PcscCode::Timeout; break;
    case SCARD_E_UNKNOWN_READER: code = PcscCode::UnknownReader; break;
    case SCARD_E_READER_UNAVAILABLE: code = PcscCode::ReaderUnavailable; break;
    case SCARD_E_NO_SMARTCARD: code = PcscCode::NoSmartcard; break;
    case SCARD_W_REMOVED_CARD: code = PcscCode::RemovedCard; break;
    case SCARD_W_RESET_CARD: code = PcscCode::ResetCard; break;
    case SCARD_E_SHARING_VIOLATION: code = PcscCode::SharingViolation; break;
    default: break;
    }
    return PcscError{code, describe(rv)};
}

PcscStatus check(LONG rv)
{
    if (rv != SCARD_S_SUCCESS)
        return std::unexpected(to_error(rv));
    return {};
}

class LinuxCard final : public PcscCard {
public:
    LinuxCard(SCARDCONTEXT context, std::string reader, SCARDHANDLE card, DWORD protocol)
        : m_context(context), m_reader(std::move(reader)), m_card(card), m_protocol(protocol)
    {
    }
    ~LinuxCard() override
    {
        // pcsclite gives up the handle whatever the answer.
        SCardDisconnect(m_card, SCARD_LEAVE_CARD);
    }

    PcscResult<std::vector<std::uint8_t>> transmit(std::span<const std::uint8_t> apdu) override
    {
        DWORD length = static_cast<DWORD>(m_answer.size());
        const SCARD_IO_REQUEST* pci = m_protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
        const LONG rv = SCardTransmit(m_card, pci, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr,
                                      m_answer.data(), &length);
        const bool failed = rv != SCARD_S_SUCCESS && rv != SCARD_W_REMOVED_CARD && rv != SCARD_E_NO_SMARTCARD &&
                            rv != SCARD_W_RESET_CARD;
        if ((failed || (rv == SCARD_S_SUCCESS && length < 2)) && card_went_away())
            return std::unexpected(to_error(SCARD_W_REMOVED_CARD));
        if (rv != SCARD_S_SUCCESS)
            return std::unexpected(to_error(rv));
        return std::vector<std::uint8_t>(m_answer.begin(), m_answer.begin() + std::min<std::size_t>(length, m_answer.size()));
    }

    PcscStatus begin_transaction() override { return check(SCardBeginTransaction(m_card)); }
    PcscStatus end_transaction() override { return check(SCardEndTransaction(m_card, SCARD_LEAVE_CARD)); }

    PcscStatus reconnect() override
    {
        DWORD protocol = 0;
        const LONG rv = SCardReconnect(m_card, SCARD_SHARE_SHARED, any_protocol, SCARD_LEAVE_CARD, &protocol);
        if (rv == SCARD_S_SUCCESS)
            m_protocol = protocol;
        return check(rv);
    }

private:
    // A card pulled out while a command is pending does not always come back
    // as SCARD_W_REMOVED_CARD: pcscd may answer the command with no bytes at
    // all, or fail it ("Transaction failed."), and notice the empty reader
    // only at its next poll. So after such an answer ask the reader, giving
    // the poll a moment: a card that went away, or was swapped, was removed.
    bool card_went_away()
    {
        SCARD_READERSTATE state{};
        state.szReader = m_reader.c_str();
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        if (SCardGetStatusChange(m_context, 0, &state, 1) != SCARD_S_SUCCESS)
            return false;
        if (!(state.dwEventState & SCARD_STATE_PRESENT))
            return true;
        state.dwCurrentState = state.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
        if (SCardGetStatusChange(m_context, removal_poll_wait, &state, 1) != SCARD_S_SUCCESS)
            return false;
        // The upper half of the state counts the insertions and removals.
        return !(state.dwEventState & SCARD_STATE_PRESENT) ||
               (state.dwEventState >> 16) != (state.dwCurrentState >> 16);
    }

    SCARDCONTEXT m_context;
    std::string m_reader;
    SCARDHANDLE m_card;
    DWORD m_protocol;
    // Room for the longest answer of an extended-length command, kept from
    // one command to the next: only the bytes received are handed out.
    std::vector<std::uint8_t> m_answer = std::vector<std::uint8_t>(MAX_BUFFER_SIZE_EXTENDED);
};

class LinuxContext final : public PcscContext {
public:
    explicit LinuxContext(SCARDCONTEXT context) : m_context(context) {}
    ~LinuxContext() override { SCardReleaseContext(m_context); }

    PcscResult<std::vector<std::string>> list_readers() override
    {
        // The list can change between the two calls; the second then answers
        // SCARD_E_INSUFFICIENT_BUFFER and we ask again.
        for (;;) {
            DWORD length = 0;
            LONG rv = SCardListReaders(m_context, nullptr, nullptr, &length);
            if (rv != SCARD_S_SUCCESS)
                return std::unexpected(to_error(rv));
            std::string buffer(length, '\0');
            rv = SCardListReaders(m_context, nullptr, buffer.data(), &length);
            if (rv == SCARD_E_INSUFFICIENT_BUFFER)
                continue;
            if (rv != SCARD_S_SUCCESS)
                return std::unexpected(to_error(rv));
            buffer.resize(std::min<std::size_t>(length, buffer.size()));
            // A multi-string: names ended by NUL, the list by an empty name.
            std::vector<std::string> names;
            for (std::size_t at = 0; at < buffer.size();) {
                const std::size_t end = buffer.find('\0', at);
                const std::size_t stop = end == std::string::npos ? buffer.size() : end;
                if (stop == at)
                    break;
                names.emplace_back(buffer, at, stop - at);
                at = stop + 1;
            }
            if (names.empty())
                return std::unexpected(to_error(SCARD_E_NO_READERS_AVAILABLE));
            return names;
        }
    }

    PcscStatus get_status_change(std::span<ReaderState> readers, std::chrono::milliseconds timeout) override
    {
        std::vector<SCARD_READERSTATE> states(readers.size());
        for (std::size_t i = 0; i < readers.size(); ++i) {
            std::memset(&states[i], 0, sizeof states[i]);
            states[i].szReader = readers[i].name.c_str();
            states[i].dwCurrentState = readers[i].current_state;
        }
        const LONG rv = SCardGetStatusChange(m_context, static_cast<DWORD>(timeout.count()), states.data(),
                                             static_cast<DWORD>(states.size()));
        if (rv != SCARD_S_SUCCESS)
            return std::unexpected(to_error(rv));
        for (std::size_t i = 0; i < readers.size(); ++i)
            readers[i].event_state = static_cast<std::uint32_t>(states[i].dwEventState);
        return {};
    }

    PcscResult<std::unique_ptr<PcscCard>> connect(const std::string& reader) override
    {
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        const LONG rv = SCardConnect(m_context, reader.c_str(), SCARD_SHARE_SHARED, any_protocol, &card, &protocol);
        if (rv != SCARD_S_SUCCESS)
            return std::unexpected(to_error(rv));
        return std::make_unique<LinuxCard>(m_context, reader, card, protocol);
    }

private:
    SCARDCONTEXT m_context;
};

class LinuxPcsc final : public Pcsc {
public:
    PcscResult<std::unique_ptr<PcscContext>> establish_context() override
    {
        SCARDCONTEXT context = 0;
        const LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
        if (rv != SCARD_S_SUCCESS)
            return std::unexpected(to_error(rv));
        return std::make_unique<LinuxContext>(context);
    }
};

}  // namespace

std::unique_ptr<Pcsc> make_pcsc()
{
    return std::make_unique<LinuxPcsc>();
}

}  // namespace zelmar::platform
