#pragma once

// A card emulator for the vpcd virtual reader driver of pcscd. vpcd listens
// on a TCP port per reader (35963 for "Virtual PCD 00 00", 35964 for "00 01");
// an emulator that connects there is a card in that reader, and closing the
// connection takes it out. Each message either way is a two-byte big-endian
// length and that many bytes: from vpcd one control byte (0 power off, 1
// power on, 2 reset, 4 asks for the ATR, which is answered) or a command APDU,
// which is answered with the card's response.
//
//   VpcdCard card(vpcd_port_0);
//   ASSERT_TRUE(card.insert(SyntheticEid::standard()));
//   ... the program reads it through pcscd ...
//   card.remove();

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "support/synthetic_eid.h"

namespace zelmar::testing {

inline constexpr std::uint16_t vpcd_port_0 = 35963;
inline constexpr std::uint16_t vpcd_port_1 = 35964;
inline constexpr const char* vpcd_reader_0 = "Virtual PCD 00 00";
inline constexpr const char* vpcd_reader_1 = "Virtual PCD 00 01";

class VpcdCard {
public:
    explicit VpcdCard(std::uint16_t port) : m_port(port) {}
    ~VpcdCard();
    VpcdCard(const VpcdCard&) = delete;
    VpcdCard& operator=(const VpcdCard&) = delete;

    struct Options {
        // Takes the card out on its own when this many APDUs have come,
        // without answering the last one (a card pulled mid-read).
        std::optional<std::size_t> pull_at_apdu;
    };

    // Puts the card into the reader: connects to vpcd, waiting (up to 20 s)
    // until it listens, and serves the card on a thread of its own. False
    // when vpcd could not be reached.
    bool insert(SyntheticEid card) { return insert(std::move(card), Options{}); }
    bool insert(SyntheticEid card, Options options);
    // Takes the card out (closes the connection) and waits for the serving
    // thread to end. Nothing happens when no card is in.
    void remove();

    // Whether vpcd has powered the card on since it was inserted.
    bool powered() const;
    // The APDUs answered since the insertion.
    std::size_t apdus() const;
    // Waits until the card has been taken out by its own pull_at_apdu (or by
    // vpcd closing the connection); false on time-out.
    bool wait_gone(std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    void serve(int fd);

    std::uint16_t m_port;
    int m_fd = -1;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    SyntheticEid m_card;
    Options m_options;
    bool m_powered = false;
    bool m_gone = false;
    std::size_t m_apdus = 0;
};

}  // namespace zelmar::testing
