// The read of an eID through pcscd and vpcd against the bare exchange of the
// same APDUs over the same reader, and the card-reader watcher's CPU time while
// a reader sits idle. The goals: the read sends the least APDUs that the file
// sizes allow, it takes at most 1.2 times the bare exchange, and an idle
// watcher costs no CPU.
//
// Needs pcscd running (as root: pcscd -f) with the vsmartcard-vpcd driver; it
// inserts our synthetic card in "Virtual PCD 00 00".
//
// Usage: eid_read_bench                 both comparisons, A B A B in one process
//        eid_read_bench read|bare N     N reads, or N bare exchanges (for farm-bench --vs)
//        eid_read_bench idle [seconds]  the watcher's CPU time over an idle time (default 30 s)

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <PCSC/pcsclite.h>
#include <PCSC/winscard.h>
#include <fmt/format.h>

#include "base/clock.h"
#include "platform/pcsc.h"
#include "support/pcscd.h"
#include "support/synthetic_eid.h"
#include "support/vpcd_card.h"
#include "support/vpcd_readers.h"
#include "workstation/belpic.h"
#include "workstation/watcher.h"

namespace {

using namespace zelmar;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr int rounds = 30;

[[noreturn]] void die(const std::string& text)
{
    std::fprintf(stderr, "eid_read_bench: %s\n", text.c_str());
    std::exit(1);
}

// The bare exchange: the recorded APDUs sent with SCardTransmit on a card of
// our own, one reused buffer, nothing looked at.
class BareCard {
public:
    BareCard()
    {
        if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &m_context) != SCARD_S_SUCCESS)
            die("no context");
        DWORD protocol = 0;
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (SCardConnect(m_context, testing::vpcd_reader_0, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                             &m_card, &protocol) == SCARD_S_SUCCESS) {
                m_pci = protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        die("cannot connect to the card");
    }
    ~BareCard()
    {
        SCardDisconnect(m_card, SCARD_LEAVE_CARD);
        SCardReleaseContext(m_context);
    }

    void exchange(const std::vector<std::vector<std::uint8_t>>& apdus)
    {
        SCardBeginTransaction(m_card);
        for (const auto& apdu : apdus) {
            DWORD length = sizeof m_buffer;
            if (SCardTransmit(m_card, m_pci, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr, m_buffer, &length) !=
                SCARD_S_SUCCESS)
                die("bare transmit failed");
        }
        SCardEndTransaction(m_card, SCARD_LEAVE_CARD);
    }

private:
    SCARDCONTEXT m_context = 0;
    SCARDHANDLE m_card = 0;
    const SCARD_IO_REQUEST* m_pci = nullptr;
    std::uint8_t m_buffer[MAX_BUFFER_SIZE_EXTENDED];
};

// Our read: a card of the platform interface, read_card inside a transaction.
class ProgramCard {
public:
    ProgramCard()
    {
        auto context = m_pcsc->establish_context();
        if (!context)
            die(context.error().text);
        m_context = std::move(*context);
        for (int attempt = 0; attempt < 200 && !m_card; ++attempt) {
            if (auto card = m_context->connect(testing::vpcd_reader_0))
                m_card = std::move(*card);
            else
                std::this_thread::sleep_for(50ms);
        }
        if (!m_card)
            die("cannot connect to the card");
    }

    workstation::ChipRead read(std::vector<std::vector<std::uint8_t>>* sent = nullptr)
    {
        if (!m_card->begin_transaction())
            die("no transaction");
        workstation::Transmit transmit = workstation::transmit_to_card(*m_card);
        if (sent)
            transmit = [inner = transmit, sent](std::span<const std::uint8_t> apdu) {
                sent->emplace_back(apdu.begin(), apdu.end());
                return inner(apdu);
            };
        auto read = workstation::read_card(transmit);
        (void)m_card->end_transaction();
        if (!read)
            die(read.error().text());
        return std::move(*read);
    }

private:
    std::unique_ptr<platform::Pcsc> m_pcsc = platform::make_pcsc();
    std::unique_ptr<platform::PcscContext> m_context;
    std::unique_ptr<platform::PcscCard> m_card;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double ms_since(Steady::time_point start)
{
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

double cpu_ms(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

void compare()
{
    testing::VpcdCard emulator(testing::vpcd_port_0);
    const testing::SyntheticEid eid = testing::SyntheticEid::standard();
    if (!emulator.insert(eid))
        die("vpcd does not listen on 127.0.0.1:35963");
    ProgramCard program;
    BareCard bare;

    std::vector<std::vector<std::uint8_t>> apdus;
    const std::size_t before = emulator.apdus();
    program.read(&apdus);
    const std::size_t answered = emulator.apdus() - before;
    fmt::print("APDUs of one read: {} (the card answered {}; the least for its file sizes: {})\n", apdus.size(),
               answered, testing::least_apdus(eid));

    std::vector<double> reads, bares, ratios;
    for (int round = 0; round < rounds; ++round) {
        auto start = Steady::now();
        program.read();
        reads.push_back(ms_since(start));
        start = Steady::now();
        bare.exchange(apdus);
        bares.push_back(ms_since(start));
        ratios.push_back(reads.back() / bares.back());
    }
    fmt::print("read of the six files: median {:.2f} ms; bare exchange of the same APDUs: median {:.2f} ms\n",
               median(reads), median(bares));
    fmt::print("ratio read / bare, pair by pair over {} rounds: median {:.3f} (goal: at most 1.2)\n", rounds,
               median(ratios));
}

void repeat(const std::string& mode, int count)
{
    testing::VpcdCard emulator(testing::vpcd_port_0);
    if (!emulator.insert(testing::SyntheticEid::standard()))
        die("vpcd does not listen on 127.0.0.1:35963");
    ProgramCard program;
    std::vector<std::vector<std::uint8_t>> apdus;
    program.read(&apdus);
    if (mode == "read") {
        for (int i = 0; i < count; ++i)
            program.read();
    } else {
        BareCard bare;
        for (int i = 0; i < count; ++i)
            bare.exchange(apdus);
    }
}

void idle(int seconds)
{
    auto pcsc = platform::make_pcsc();
    std::atomic<clockid_t> thread_clock{0};
    std::atomic<bool> ready{false};
    std::jthread watcher([&](std::stop_token stop) {
        clockid_t clock = 0;
        pthread_getcpuclockid(pthread_self(), &clock);
        thread_clock = clock;
        workstation::watch_readers(*pcsc, stop, [&](workstation::WatcherEvent) { ready = true; }, real_clock());
    });
    while (!ready)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(1s);  // past the first turns
    const double start = cpu_ms(thread_clock);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double used = cpu_ms(thread_clock) - start;
    fmt::print("watcher CPU time over {} s with two idle readers: {:.1f} ms ({:.3f} % of one core)\n", seconds, used,
               used / (seconds * 10.0));
    watcher.request_stop();
}

}  // namespace

int main(int argc, char** argv)
{
    if (!testing::wait_for_pcscd(5s))
        die(testing::pcscd_missing());
    if (!testing::wait_vpcd_readers_empty())
        die("a card stays in a vpcd reader");
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode.empty()) {
        compare();
        idle(30);
    } else if (mode == "read" || mode == "bare") {
        repeat(mode, argc > 2 ? std::atoi(argv[2]) : 50);
    } else if (mode == "idle") {
        idle(argc > 2 ? std::atoi(argv[2]) : 30);
    } else {
        die("usage: eid_read_bench [read N | bare N | idle [seconds]]");
    }
    return 0;
}
