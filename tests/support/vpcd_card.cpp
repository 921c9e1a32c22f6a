/*
 * Plays a card in a vpcd reader over a loopback TCP connection. insert connects, retrying until
 * vpcd listens, and starts a thread that runs serve on the socket. remove shuts that socket down
 * to wake the thread, joins it and only then closes the descriptor. serve reads length-prefixed
 * messages, updates the power flag and the APDU count under m_mutex, and writes back the ATR or
 * the card's answer, while the getters read the same fields under the mutex. When serve leaves its
 * loop it marks the card gone and wakes wait_gone.
 */
#include "support/vpcd_card.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace zelmar::testing {
namespace {

// Runs one recv or send step after another until all of the bytes went.
template <class Step>
bool all_bytes(std::uint8_t* data, std::size_t size, Step step)
{
    // A step of 0 bytes (the peer closed) or an error other than EINTR ends with false; EINTR just
    // repeats the step.
    while (size > 0) {
        const ssize_t done = step(data, size);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        data += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

bool read_exact(int fd, std::uint8_t* data, std::size_t size)
{
    return all_bytes(data, size, [fd](std::uint8_t* at, std::size_t left) {
        // vpcd writes a message's length and its bytes in two writes, so
        // Nagle's rule holds the bytes back until the length is acknowledged:
        // a delayed acknowledgement would cost 40 ms a message. The kernel
        // drops quick acknowledgement after a while, so it is asked anew.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        return ::recv(fd, at, left, 0);
    });
}

bool write_message(int fd, const CardBytes& payload)
{
    CardBytes message;
    message.reserve(payload.size() + 2);
    // The length goes first, big-endian: a 258-byte answer goes out as 0x01 0x02 and then its
    // bytes.
    message.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    message.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
    message.insert(message.end(), payload.begin(), payload.end());
    return all_bytes(message.data(), message.size(), [fd](std::uint8_t* at, std::size_t left) {
        // MSG_NOSIGNAL makes a send to a closed connection fail with an error instead of raising
        // SIGPIPE, so a pulled card cannot end the test process.
        return ::send(fd, at, left, MSG_NOSIGNAL);
    });
}

int connect_to(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Without Nagle's delay a short answer goes out at once instead of waiting for vpcd to
    // acknowledge the previous one.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

VpcdCard::~VpcdCard()
{
    remove();
}

bool VpcdCard::insert(SyntheticEid card, Options options)
{
    // A card already in is taken out first, so inserting again replaces it.
    remove();
    // vpcd listens only while pcscd runs its driver: after a start of pcscd
    // the port comes a moment later.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int fd = connect_to(m_port);
    while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fd = connect_to(m_port);
    }
    if (fd < 0)
        return false;
    {
        // The fields are reset before the thread starts, so powered, apdus and wait_gone describe
        // only this insertion.
        std::lock_guard lock(m_mutex);
        m_card = std::move(card);
        m_options = options;
        m_powered = false;
        m_gone = false;
        m_apdus = 0;
        m_fd = fd;
    }
    m_thread = std::thread([this, fd] { serve(fd); });
    return true;
}

void VpcdCard::remove()
{
    int fd;
    {
        std::lock_guard lock(m_mutex);
        fd = m_fd;
    }
    // Shutting down, not closing, wakes serve from its blocking recv while the descriptor stays
    // valid; it is closed only after the join, so its number cannot be reused while the thread
    // still holds it.
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard lock(m_mutex);
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

bool VpcdCard::powered() const
{
    std::lock_guard lock(m_mutex);
    return m_powered;
}

std::size_t VpcdCard::apdus() const
{
    std::lock_guard lock(m_mutex);
    return m_apdus;
}

bool VpcdCard::wait_gone(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_gone; });
}

void VpcdCard::serve(int fd)
{
    for (;;) {
        std::uint8_t length_bytes[2];
        if (!read_exact(fd, length_bytes, 2))
            break;
        CardBytes payload(std::size_t{length_bytes[0]} << 8 | length_bytes[1]);
        if (!read_exact(fd, payload.data(), payload.size()))
            break;
        CardBytes answer;
        bool reply = true;
        {
            std::lock_guard lock(m_mutex);
            if (payload.size() == 1) {
                switch (payload[0]) {
                case 0: m_powered = false; reply = false; break;
                case 1: m_powered = true; m_card.power_on(); reply = false; break;
                // A reset powers the card on again but leaves m_powered as it was.
                case 2: m_card.power_on(); reply = false; break;
                case 4: answer = m_card.atr; break;
                default: reply = false; break;
                }
            } else {
                // The count includes the APDU that triggers the pull: with pull_at_apdu 3 the
                // first two are answered, and the third ends the loop unanswered with apdus() at
                // 3.
                ++m_apdus;
                if (m_options.pull_at_apdu && m_apdus >= *m_options.pull_at_apdu)
                    break;
                answer = m_card.answer(payload);
            }
        }
        if (reply && !write_message(fd, answer))
            break;
    }
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard lock(m_mutex);
    m_gone = true;
    m_changed.notify_all();
}

}  // namespace zelmar::testing
