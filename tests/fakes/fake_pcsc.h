/*
 * Stands in for platform::Pcsc in tests by keeping the readers, the cards, the service state and
 * the scripted failures behind one mutex that the test thread and the code under test share. Each
 * change to the world notifies one condition variable that blocked status-change waits sleep on. A
 * context stores the service generation current when it was made and fails once the service stops
 * or that generation moves on. Card handles share the test's Card objects, count each call on them
 * and take scripted failures from queues, one per call.
 */
#pragma once

// A scripted smart-card service for the paths that a virtual reader cannot
// produce: the service stopping and coming back, a mute card, a card reset by
// another program, a card held exclusively, failures of the listing and of the
// wait. The test changes the world (readers, cards, the service) from its own
// thread; a pending status-change wait sees the change at once, as pcscd's
// does. Cards answer through a function, so a test can script any answers.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/pcsc.h"

namespace zelmar::testing {

class FakePcsc final : public platform::Pcsc {
public:
    using Apdu = std::vector<std::uint8_t>;
    using Responder = std::function<platform::PcscResult<Apdu>(std::span<const std::uint8_t>)>;

    // Shared by the test and every handle connected to it; the handles update its counters and
    // `sent` under the fake's mutex.
    struct Card {
        Responder respond;
        bool mute = false;
        // Failures of the next calls of each kind, one per call.
        std::deque<platform::PcscError> connect_errors;
        std::deque<platform::PcscError> begin_errors;
        std::deque<platform::PcscError> reconnect_errors;
        // What was sent to the card, in order.
        std::vector<Apdu> sent;
        // connects counts attempts, including those failed by connect_errors; transactions counts
        // begin calls, including failed ones; disconnects rises when a handle is destroyed.
        int connects = 0, disconnects = 0, transactions = 0, ended_transactions = 0, reconnects = 0;
    };

    static platform::PcscError error(platform::PcscCode code, std::string text = "scripted")
    {
        return platform::PcscError{code, std::move(text)};
    }

    // --- the world, changed by the test ---

    // A stopped service refuses new contexts (NoService) and fails the calls
    // of the contexts it had (ServiceStopped).
    void set_service(bool running)
    {
        std::lock_guard lock(m_mutex);
        // The generation moves only when a running service stops, so contexts made before
        // set_service(false) stay stale after set_service(true), and stopping twice moves it once.
        if (m_running && !running)
            ++m_service_generation;
        m_running = running;
        m_changed.notify_all();
    }
    void add_reader(std::string name)
    {
        std::lock_guard lock(m_mutex);
        // A new reader starts empty with an event count of zero.
        m_readers.push_back(Reader{std::move(name), nullptr, 0});
        m_changed.notify_all();
    }
    void remove_reader(const std::string& name)
    {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_readers, [&](const Reader& reader) { return reader.name == name; });
        m_changed.notify_all();
    }
    // Puts a card into the reader (replacing one that is there).
    void insert(const std::string& reader, std::shared_ptr<Card> card)
    {
        std::lock_guard lock(m_mutex);
        Reader& found = find(reader);
        found.card = std::move(card);
        // Bumping the count changes the upper half of the reported state, so a wait notices a card
        // replaced by another even though "present" was already set.
        ++found.events;
        m_changed.notify_all();
    }
    void remove_card(const std::string& reader)
    {
        std::lock_guard lock(m_mutex);
        Reader& found = find(reader);
        found.card = nullptr;
        ++found.events;
        m_changed.notify_all();
    }
    // The service stops and starts again at once: the contexts it had fail
    // (ServiceStopped), new ones work.
    void restart_service()
    {
        std::lock_guard lock(m_mutex);
        // m_running stays as it was: contexts made before fail, and establish_context keeps
        // working.
        ++m_service_generation;
        m_changed.notify_all();
    }
    // From now on every status-change wait ends at once with Timeout, so
    // that a watcher told to stop is not held up (the test is ending).
    void shut()
    {
        std::lock_guard lock(m_mutex);
        // Waits check for staleness, scripted errors and changes before they look at this flag, so
        // those still end a wait as usual.
        m_shut = true;
        m_changed.notify_all();
    }

    // Failures of the next listings and waits, one per call.
    void fail_next_listing(platform::PcscError error)
    {
        std::lock_guard lock(m_mutex);
        m_list_errors.push_back(std::move(error));
        m_changed.notify_all();
    }
    void fail_next_wait(platform::PcscError error)
    {
        std::lock_guard lock(m_mutex);
        m_wait_errors.push_back(std::move(error));
        m_changed.notify_all();
    }

    // --- what the code under test did ---
    int contexts_established() const
    {
        std::lock_guard lock(m_mutex);
        return m_established;
    }
    int contexts_released() const
    {
        std::lock_guard lock(m_mutex);
        return m_released;
    }
    int waits() const
    {
        std::lock_guard lock(m_mutex);
        return m_waits;
    }

    // --- platform::Pcsc ---
    platform::PcscResult<std::unique_ptr<platform::PcscContext>> establish_context() override
    {
        std::lock_guard lock(m_mutex);
        if (!m_running)
            return std::unexpected(error(platform::PcscCode::NoService, "Service not available."));
        ++m_established;
        // The context records the generation it belongs to; see stale().
        return std::make_unique<Context>(*this, m_service_generation);
    }

private:
    struct Reader {
        std::string name;
        std::shared_ptr<Card> card;
        // Only the low 16 bits reach the state, so the count wraps there.
        std::uint32_t events;  // counts insertions and removals, as pcscd does
    };

    // Throws for a name the test got wrong; lookup() serves the code under test and returns null
    // instead.
    Reader& find(const std::string& name)
    {
        for (Reader& reader : m_readers)
            if (reader.name == name)
                return reader;
        throw std::logic_error("no reader " + name);
    }

    Reader* lookup(const std::string& name)
    {
        for (Reader& reader : m_readers)
            if (reader.name == name)
                return &reader;
        return nullptr;
    }

    static std::uint32_t state_of(const Reader& reader)
    {
        // The event count sits in the upper 16 bits: three insertions and removals give
        // 0x00030000, to which the presence flags are added.
        std::uint32_t state = (reader.events & 0xFFFF) << 16;
        if (reader.card) {
            state |= platform::reader_state_present;
            if (reader.card->mute)
                state |= platform::reader_state_mute;
        } else {
            state |= 0x0010;  // empty
        }
        return state;
    }

    class CardHandle final : public platform::PcscCard {
    public:
        CardHandle(FakePcsc& pcsc, std::shared_ptr<Card> card) : m_pcsc(pcsc), m_card(std::move(card)) {}
        // Holds a reference to the fake, so it must be destroyed before the fake is.
        ~CardHandle() override
        {
            std::lock_guard lock(m_pcsc.m_mutex);
            ++m_card->disconnects;
        }

        platform::PcscResult<Apdu> transmit(std::span<const std::uint8_t> apdu) override
        {
            // The responder is copied under the lock and called after it is released, so a
            // responder may call into the fake without blocking on the non-recursive mutex.
            Responder respond;
            {
                std::lock_guard lock(m_pcsc.m_mutex);
                // Recorded before anything can fail, so the APDU shows up in `sent` even when no
                // responder is set.
                m_card->sent.emplace_back(apdu.begin(), apdu.end());
                respond = m_card->respond;
            }
            if (!respond)
                return std::unexpected(error(platform::PcscCode::Other, "no responder"));
            return respond(apdu);
        }
        platform::PcscStatus begin_transaction() override
        {
            std::lock_guard lock(m_pcsc.m_mutex);
            ++m_card->transactions;
            return pop(m_card->begin_errors);
        }
        platform::PcscStatus end_transaction() override
        {
            std::lock_guard lock(m_pcsc.m_mutex);
            ++m_card->ended_transactions;
            // Never fails; only the call is counted.
            return {};
        }
        platform::PcscStatus reconnect() override
        {
            std::lock_guard lock(m_pcsc.m_mutex);
            ++m_card->reconnects;
            return pop(m_card->reconnect_errors);
        }

    private:
        FakePcsc& m_pcsc;
        std::shared_ptr<Card> m_card;
    };

    class Context final : public platform::PcscContext {
    public:
        Context(FakePcsc& pcsc, int generation) : m_pcsc(pcsc), m_generation(generation) {}
        ~Context() override
        {
            std::lock_guard lock(m_pcsc.m_mutex);
            // Counts releases as contexts are destroyed, to be compared with
            // contexts_established().
            ++m_pcsc.m_released;
        }

        platform::PcscResult<std::vector<std::string>> list_readers() override
        {
            std::lock_guard lock(m_pcsc.m_mutex);
            // Staleness is checked before the scripted errors, so a stale context leaves them
            // queued for a context that is current.
            if (stale())
                return std::unexpected(error(platform::PcscCode::ServiceStopped, "Service was stopped."));
            if (auto failed = pop(m_pcsc.m_list_errors); !failed)
                return std::unexpected(std::move(failed).error());
            std::vector<std::string> names;
            for (const Reader& reader : m_pcsc.m_readers)
                names.push_back(reader.name);
            // An empty list is reported as NoReadersAvailable, never as an empty success.
            if (names.empty())
                return std::unexpected(error(platform::PcscCode::NoReadersAvailable, "Cannot find a smart card reader."));
            return names;
        }

        platform::PcscStatus get_status_change(std::span<platform::ReaderState> readers,
                                               std::chrono::milliseconds timeout) override
        {
            std::unique_lock lock(m_pcsc.m_mutex);
            ++m_pcsc.m_waits;
            // The deadline is fixed once on the real clock, so wake-ups that find no change do not
            // stretch the timeout.
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            for (;;) {
                if (stale())
                    return std::unexpected(error(platform::PcscCode::ServiceStopped, "Service was stopped."));
                if (auto failed = pop(m_pcsc.m_wait_errors); !failed)
                    return failed;
                bool changed = false;
                for (const platform::ReaderState& state : readers) {
                    const Reader* reader = m_pcsc.lookup(state.name);
                    if (!reader)
                        return std::unexpected(error(platform::PcscCode::UnknownReader, "Unknown reader specified."));
                    // The changed bit is masked off on both sides, so a caller passing back the
                    // previous event_state as current_state does not see a change that never
                    // happened. A single unknown name fails the whole call, even when another
                    // reader has changed.
                    if ((state_of(*reader) & ~platform::reader_state_changed) !=
                        (state.current_state & ~platform::reader_state_changed))
                        changed = true;
                }
                if (changed) {
                    for (platform::ReaderState& state : readers) {
                        // lookup cannot return null here: the loop above found every name under
                        // the same lock.
                        const std::uint32_t now = state_of(*m_pcsc.lookup(state.name));
                        // Gets the changed bit whenever the state differs in any bit from
                        // current_state as passed in.
                        state.event_state = now == state.current_state ? now : now | platform::reader_state_changed;
                    }
                    return {};
                }
                // wait_until releases the mutex while asleep; after a wake-up the loop checks
                // staleness, errors and changes again before it waits further.
                if (m_pcsc.m_shut || m_pcsc.m_changed.wait_until(lock, deadline) == std::cv_status::timeout)
                    return std::unexpected(error(platform::PcscCode::Timeout, "Command timeout."));
            }
        }

        platform::PcscResult<std::unique_ptr<platform::PcscCard>> connect(const std::string& name) override
        {
            std::lock_guard lock(m_pcsc.m_mutex);
            if (stale())
                return std::unexpected(error(platform::PcscCode::ServiceStopped, "Service was stopped."));
            Reader* reader = m_pcsc.lookup(name);
            if (!reader)
                return std::unexpected(error(platform::PcscCode::UnknownReader, "Unknown reader specified."));
            if (!reader->card)
                return std::unexpected(error(platform::PcscCode::NoSmartcard, "No smart card inserted."));
            ++reader->card->connects;
            // The attempt is counted before a scripted failure is taken, so a failed connect still
            // shows in `connects`.
            if (auto failed = pop(reader->card->connect_errors); !failed)
                return std::unexpected(std::move(failed).error());
            // The handle shares the Card, so it keeps working on that card even after the test
            // removes or replaces it in the reader.
            return std::make_unique<CardHandle>(m_pcsc, reader->card);
        }

    private:
        // True after a stop or a restart since this context was made, and while the service is
        // down.
        bool stale() const { return !m_pcsc.m_running || m_pcsc.m_service_generation != m_generation; }

        FakePcsc& m_pcsc;
        int m_generation;
    };

    // An empty queue means success, so unscripted calls pass.
    static platform::PcscStatus pop(std::deque<platform::PcscError>& errors)
    {
        if (errors.empty())
            return {};
        auto failure = std::move(errors.front());
        errors.pop_front();
        return std::unexpected(std::move(failure));
    }

    // Guards the world, the counters and every Card's fields; it is mutable so the const query
    // methods can lock it.
    mutable std::mutex m_mutex;
    // Notified on every change to the world or to the scripted failures, to wake pending
    // status-change waits.
    std::condition_variable m_changed;
    bool m_running = true;
    // Compared with each context's own copy of the generation; see stale().
    int m_service_generation = 0;
    std::vector<Reader> m_readers;
    std::deque<platform::PcscError> m_list_errors, m_wait_errors;
    bool m_shut = false;
    int m_established = 0, m_released = 0, m_waits = 0;
};

}  // namespace zelmar::testing
